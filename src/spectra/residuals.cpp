/*
 * Computes weighted residuals and norms between signals, and turns them into the normalised error
 * of a state's model against the experiment in k, q, R or W space. compute_exafs_error picks the
 * pair of signals, the window, the reference norm and the grid step by space_code. It transforms
 * the model's chi where the space needs it, through the context's Fourier and wavelet tables, then
 * applies the norm chosen by norm_code. find_weighted_ranges records which map rows or R points
 * the windows weigh, so that transforms and sums can be limited to them. prepare_transform_tables
 * builds the tables beforehand, so that residuals made later at the same time only read them.
 */
#include "spectra/residuals.hpp"

#include "control/record_parameters.hpp"
#include "spectra/state_spectrum.hpp"
#include "spectra/fourier.hpp"
#include "spectra/signal.hpp"
#include "spectra/spectrum_context.hpp"
#include "spectra/wavelet.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <numbers>

// The window weight is squared, so w = 0.5 and a difference of 2 add 0.25 * 4 = 1. Only end is
// clamped to a.n, and a range with first >= end sums nothing and gives 0.
double weighted_squared_residual(const SignalArray& a, const SignalArray& b, const SignalArray& window, bool complex,
                                 std::size_t first, std::size_t end) {
    double sum = 0.0;
    end = std::min(end, static_cast<std::size_t>(std::max(a.n, 0)));
    for (std::size_t i = first; i < end; ++i) {
        const double w = window.re[i];
        double d = (a.re[i] - b.re[i]) * (a.re[i] - b.re[i]);
        if (complex) d += (a.im[i] - b.im[i]) * (a.im[i] - b.im[i]);
        sum += w * w * d;
    }
    return sum;
}

// The same squared sum with b taken as zero, always over every point; it serves as the reference
// that the squared residual is divided by.
double weighted_squared_norm(const SignalArray& a, const SignalArray& window, bool complex) {
    double sum = 0.0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(std::max(a.n, 0)); ++i) {
        const double w = window.re[i];
        double v = a.re[i] * a.re[i];
        if (complex) v += a.im[i] * a.im[i];
        sum += w * w * v;
    }
    return sum;
}

// Here the weight enters once, not squared, and a complex point adds the modulus of its
// difference: differences 3 and 4 with w = 2 add 2 * 5 = 10.
double weighted_abs_residual(const SignalArray& a, const SignalArray& b, const SignalArray& window, bool complex,
                             std::size_t first, std::size_t end) {
    double sum = 0.0;
    end = std::min(end, static_cast<std::size_t>(std::max(a.n, 0)));
    for (std::size_t i = first; i < end; ++i) {
        const double dre = a.re[i] - b.re[i];
        const double dim = complex ? a.im[i] - b.im[i] : 0.0;
        sum += window.re[i] * (complex ? std::sqrt(dre * dre + dim * dim) : std::abs(dre));
    }
    return sum;
}

double weighted_abs_norm(const SignalArray& a, const SignalArray& window, bool complex) {
    double sum = 0.0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(std::max(a.n, 0)); ++i) {
        sum += window.re[i] * (complex ? std::sqrt(a.re[i] * a.re[i] + a.im[i] * a.im[i]) : std::abs(a.re[i]));
    }
    return sum;
}

// With a = b the imaginary sum cancels term by term, so the result is the sum of |a|^2.
double inner_product_magnitude(const SignalArray& a, const SignalArray& b, bool complex) {
    double real = 0.0, imaginary = 0.0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(std::max(a.n, 0)); ++i) {
        real += a.re[i] * b.re[i];
        if (complex) {
            real += a.im[i] * b.im[i];
            imaginary += a.im[i] * b.re[i] - a.re[i] * b.im[i];
        }
    }
    return complex ? std::sqrt(real * real + imaginary * imaginary) : real;
}

namespace {

// Only the re parts of the first n points are checked, which are the values the forward transform
// reads.
bool finite_signal(const SignalArray& signal) {
    const auto end = signal.re.begin() + std::max(signal.n, 0);
    return std::all_of(signal.re.begin(), end, [](double v) { return std::isfinite(v); });
}

}  // namespace

// The defaults describe k space: experimental chi against the model's chi, the k window, norm_k,
// step dk and real values.
double compute_exafs_error(SpectrumContext& context, StateSpectrum& model, bool first_shell) {
    const SpectrumParameters& p = *context.parameters;
    const SignalArray* experiment = &context.exp_chi;
    const SignalArray* modelled = &model.chi;
    const SignalArray* window = &context.window_k;
    double reference = context.norm_k;
    double base = p.doubles[SpectrumDoubleKey::dk];
    bool complex = false;
    std::size_t first_point = 0;
    std::size_t end_point = SIZE_MAX;
    switch (p.space_code) {
        case space_q:
            // In q space the model goes forward to R and back through the R window, so that it is
            // compared with the experiment's back-transform on the same footing.
            fourier_transform(model.chi, context.fourier_tables, model.ft);
            back_fourier_transform(model.ft, context.window_r, context.fourier_tables, model.bft);
            experiment = &context.exp_bft;
            modelled = &model.bft;
            window = &context.window_q;
            reference = context.norm_q;
            break;
        case space_r:
            // An infinite chi makes an R point outside the window no number, and with it the whole residual.
            if (context.window_columns_known && p.norm_code != norm_scalar && finite_signal(model.chi)) {
                const std::array<std::int32_t, 2>& columns =
                    first_shell ? context.window_r_first_shell_columns : context.window_r_columns;
                // Columns come from weighted_rows with rows of one point, so they are R indices;
                // only those R points of model.ft are made, and only they are summed.
                first_point = static_cast<std::size_t>(columns[0]);
                end_point = static_cast<std::size_t>(columns[1]);
                fourier_transform(model.chi, context.fourier_tables, model.ft, columns[0], columns[1]);
            } else {
                fourier_transform(model.chi, context.fourier_tables, model.ft);
            }
            experiment = &context.exp_ft;
            modelled = &model.ft;
            window = first_shell ? &context.window_r_first_shell : &context.window_r;
            reference = first_shell ? context.norm_r_first_shell : context.norm_r;
            base = p.dR;
            complex = true;
            break;
        case space_w:
            // A weighted residual reads only the rows its window reaches; the scalar norm reads them all.
            if (context.window_rows_known && p.norm_code != norm_scalar) {
                const std::array<std::int32_t, 2>& rows =
                    first_shell ? context.window_w_first_shell_rows : context.window_w_rows;
                // Map rows become flat point indices, since each row holds nk points: rows [2, 5)
                // with nk = 100 give points [200, 500).
                first_point = static_cast<std::size_t>(rows[0]) * static_cast<std::size_t>(p.nk);
                end_point = static_cast<std::size_t>(rows[1]) * static_cast<std::size_t>(p.nk);
                wavelet_transform(model.chi, context.wavelet_tables, model.wt, rows[0], rows[1]);
            } else {
                wavelet_transform(model.chi, context.wavelet_tables, model.wt);
            }
            experiment = &context.exp_wt;
            modelled = &model.wt;
            window = first_shell ? &context.window_w_first_shell : &context.window_w;
            reference = first_shell ? context.norm_w_first_shell : context.norm_w;
            base = p.doubles[SpectrumDoubleKey::dk] * p.dR;
            complex = true;
            break;
        default: break;
    }

    // The squared sum is raised to 0.5 and L1 to 1; the scalar branch leaves the exponent at 0.5,
    // so its angle is also taken to the power 0.5.
    double d = 0.0;
    double exponent = 0.5;
    if (p.norm_code == norm_L1) {
        d = weighted_abs_residual(*experiment, *modelled, *window, complex, first_point, end_point);
        exponent = 1.0;
    } else if (p.norm_code == norm_scalar) {
        const double em = inner_product_magnitude(*experiment, *modelled, complex);
        const double ee = inner_product_magnitude(*experiment, *experiment, complex);
        const double mm = inner_product_magnitude(*modelled, *modelled, complex);
        // Rounding may push the cosine past +-1; a zero signal has no direction and counts as orthogonal.
        d = mm * ee > 0 ? std::acos(std::clamp(em / std::sqrt(mm * ee), -1.0, 1.0)) : std::numbers::pi / 2;
    } else {
        d = weighted_squared_residual(*experiment, *modelled, *window, complex, first_point, end_point);
    }

    // Without a positive reference (nothing of the experiment in the window) the residual is left
    // unnormalised rather than made infinite; the loader has warned about it.
    const double scale = reference > 0 ? std::pow(base * reference, exponent) : 1.0;
    // With a positive reference this is (d / reference)^exponent, since base cancels: squared
    // norm, d = 0.04 and reference 1 give 0.2.
    const double error = std::pow(d * base, exponent) / scale;
    model.residual = error;
    return error;
}

namespace {

// The rows [first, end) of a map window (rows of row_length points; a line is rows of one) that hold a
// nonzero weight. A window that weighs nothing anywhere keeps every row, so that its residual reads what it
// always did.
std::array<std::int32_t, 2> weighted_rows(const SignalArray& window, int row_length) {
    // first starts past the last row and end at 0, so a window with no weight anywhere leaves
    // first >= end. A line window 0, 0, 1, 1, 0 with rows of one gives {2, 4}.
    const int rows = row_length > 0 ? window.n / row_length : 0;
    int first = rows;
    int end = 0;
    for (int row = 0; row < rows; ++row) {
        const auto from = window.re.begin() + static_cast<std::ptrdiff_t>(row) * row_length;
        if (std::any_of(from, from + row_length, [](double w) { return w != 0.0; })) {
            first = std::min(first, row);
            end = row + 1;
        }
    }
    if (first >= end) return {0, rows};
    return {first, end};
}

}  // namespace

void find_weighted_ranges(SpectrumContext& context) {
    const SpectrumParameters& p = *context.parameters;
    const int map_points = p.nk * p.nk;
    // Ranges are recorded only when both windows have the grid's size (nk * nk for a map, nk for a
    // line); otherwise the flags are not set here, and the residuals read every point.
    if (p.space_code == space_w && context.window_w.n == map_points && context.window_w_first_shell.n == map_points) {
        context.window_w_rows = weighted_rows(context.window_w, p.nk);
        context.window_w_first_shell_rows = weighted_rows(context.window_w_first_shell, p.nk);
        context.window_rows_known = true;
    }
    if (p.space_code == space_r && context.window_r.n == p.nk && context.window_r_first_shell.n == p.nk) {
        context.window_r_columns = weighted_rows(context.window_r, 1);
        context.window_r_first_shell_columns = weighted_rows(context.window_r_first_shell, 1);
        context.window_columns_known = true;
    }
}

void prepare_transform_tables(SpectrumContext& context) {
    const SpectrumParameters& p = *context.parameters;
    const int n = context.exp_chi.n;
    // Ranges are found here only when neither kind is known yet; a window changed later must call
    // find_weighted_ranges itself.
    if (!context.window_rows_known && !context.window_columns_known) find_weighted_ranges(context);
    prepare_fourier_tables(context.fourier_tables, p, n);
    prepare_wavelet_tables(context.wavelet_tables, p);
    // When every half is already built, nothing is transformed, which keeps repeated calls cheap.
    if (context.fourier_tables.forward_built && context.fourier_tables.back_built && context.wavelet_tables.gains_built) return;
    // One transform of each kind builds what is missing; the results are thrown away.
    SignalArray ft, bft, wt;
    alloc_signal(ft, p, signal_line);
    alloc_signal(bft, p, signal_line);
    alloc_signal(wt, p, signal_map);
    // The back transform takes the forward result as its input, so the forward transform must run
    // first. Each transform builds the half of the tables it reads.
    fourier_transform(context.exp_chi, context.fourier_tables, ft);
    back_fourier_transform(ft, context.window_r, context.fourier_tables, bft);
    wavelet_transform(context.exp_chi, context.wavelet_tables, wt);
}
