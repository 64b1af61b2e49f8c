/*
 * Tests of compute_exafs_error, the residual between a state's model chi and the experiment held
 * in a SpectrumContext, in the k, q, R and wavelet spaces with the squared, absolute and scalar
 * norms. The Comparison fixture builds the context by hand: unit windows, an R box, the
 * experiment's transforms and their reference norms. It then sets the model chi to a multiple of
 * the experiment, so each expected error follows from the scale alone. The last two tests call
 * prepare_transform_tables. They check that working only on the wavelet rows or R points the
 * windows reach gives the same numbers, bit for bit, as the full transforms.
 */
#include "optimisation/population/state.hpp"
#include "spectra/first_shell_windows.hpp"
#include "spectra/fourier.hpp"
#include "spectra/residuals.hpp"
#include "spectra/spectrum_context.hpp"
#include "spectra/wavelet.hpp"
#include "spectra_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace {

// A spectrum context holding A sin(2kR) as experiment, its transforms and squared or absolute norms,
// with unit windows and an R box, and one state whose model chi the test sets.
struct Comparison {
    SpectrumParameters p;
    SpectrumContext context;
    State state;

    Comparison(int space, int norm_code) : p(spectrum_with_range(3.0, 12.0, 0.1)) {
        p.space_code = space;
        p.norm_code = norm_code;
        init_spectrum_context(context, p, nullptr);
        // Every window starts at weight 1. The R windows are then cut down below.
        for (SignalArray* w : {&context.window_k, &context.window_r, &context.window_r_first_shell, &context.window_q,
                               &context.window_w, &context.window_w_first_shell}) {
            set_signal_ones(*w);
        }
        for (int j = 0; j < p.nk; ++j) {
            // Both are boxes: the R window keeps R ≤ 3.0, and the narrower first-shell window
            // keeps R ≤ 2.5.
            if (r_grid_value(p, j) > 3.0) context.window_r.re[j] = 0.0;
            if (r_grid_value(p, j) > 2.5) context.window_r_first_shell.re[j] = 0.0;
        }
        // The shell at 2.2 lies inside both boxes, so every reference norm is non-zero.
        context.exp_chi = single_shell_chi(p, 1.0, 2.2);
        fourier_transform(context.exp_chi, context.exp_ft);
        back_fourier_transform(context.exp_ft, context.window_r, context.exp_bft);
        wavelet_transform(context.exp_chi, context.exp_wt);
        // Only norm_L1 uses the absolute norm. The squared and scalar codes both take the squared
        // norm as their reference.
        const auto norm = [norm_code](const SignalArray& s, const SignalArray& w, bool complex) {
            return norm_code == norm_L1 ? weighted_abs_norm(s, w, complex) : weighted_squared_norm(s, w, complex);
        };
        context.norm_k = norm(context.exp_chi, context.window_k, false);
        context.norm_q = norm(context.exp_bft, context.window_q, false);
        // The R and wavelet signals have real and imaginary parts, so their norms are taken as
        // complex. The k and q signals count only the real part.
        context.norm_r = norm(context.exp_ft, context.window_r, true);
        context.norm_r_first_shell = norm(context.exp_ft, context.window_r_first_shell, true);
        context.norm_w = norm(context.exp_wt, context.window_w, true);
        context.norm_w_first_shell = norm(context.exp_wt, context.window_w_first_shell, true);
        init_state_spectrum_signals(state.spectra[0], p);
        state.spectrum_count = 1;
        // The context reads its states through this pointer, so the fixture has to outlive every
        // call to compute_exafs_error.
        context.states = &state;
    }

    double error_with_model(double scale, bool first_shell = false) {
        // The model is scale × experiment, so the difference from the experiment is (1 − scale) ×
        // experiment. Scale 1 gives zero, 0 gives the experiment itself, and −1 gives twice it.
        for (int i = 0; i < p.nk; ++i) state.spectra[0].chi.re[i] = scale * context.exp_chi.re[i];
        return compute_exafs_error(context, state.spectra[0], first_shell);
    }
};

}  // namespace

TEST(Residuals, EqualSignalsGiveZeroInEverySpaceAndNorm) {
    for (int space : {space_k, space_q, space_r, space_w}) {
        for (int norm : {norm_squared, norm_L1, norm_scalar}) {
            Comparison c(space, norm);
            EXPECT_NEAR(c.error_with_model(1.0), 0.0, 1e-6) << space << " " << norm;
            // The returned error is also stored in the spectrum's residual, and the stored value
            // must equal what a repeated call returns.
            EXPECT_EQ(c.state.spectra[0].residual, c.error_with_model(1.0));
        }
    }
}

// Each reference norm is the experiment's own norm, so a zero model gives 1. The squared norm's
// error must double, not quadruple, when the difference doubles, so it grows linearly like the
// absolute one.
TEST(Residuals, ZeroModelGivesOneAndDoublingTheDifferenceDoublesTheError) {
    for (int space : {space_k, space_q, space_r, space_w}) {
        Comparison squared(space, norm_squared);
        EXPECT_NEAR(squared.error_with_model(0.0), 1.0, 1e-12) << space;
        EXPECT_NEAR(squared.error_with_model(-1.0), 2 * squared.error_with_model(0.0), 1e-12) << space;
        Comparison absolute(space, norm_L1);
        EXPECT_NEAR(absolute.error_with_model(0.0), 1.0, 1e-12) << space;
        EXPECT_NEAR(absolute.error_with_model(-1.0), 2.0, 1e-12) << space;
    }
}

TEST(Residuals, ScalarNormMeasuresTheAngle) {
    Comparison c(space_k, norm_scalar);
    // The scalar norm reports √(angle / norm_k). A model of −1 × experiment lies at angle π, a
    // zero model is taken as π/2, and any positive multiple lies at angle 0.
    EXPECT_NEAR(c.error_with_model(-1.0), std::sqrt(std::numbers::pi / c.context.norm_k), 1e-12);
    EXPECT_NEAR(c.error_with_model(0.0), std::sqrt(std::numbers::pi / 2 / c.context.norm_k), 1e-12)
        << "a zero model counts as orthogonal, not as no number";
    EXPECT_NEAR(c.error_with_model(2.5), 0.0, 1e-4) << "the angle ignores the scale of the model";
}

TEST(Residuals, FirstShellWindowsApplyOnlyInRAndW) {
    Comparison k(space_k, norm_squared);
    // In k space the first-shell flag changes nothing.
    EXPECT_EQ(k.error_with_model(0.5, true), k.error_with_model(0.5, false));
    Comparison r(space_r, norm_squared);
    // Quadrupling the first-shell reference norm halves the zero-model error from 1 to 0.5, so the
    // error goes as the inverse square root of that norm.
    r.context.norm_r_first_shell *= 4;
    EXPECT_NEAR(r.error_with_model(0.0, true) * 2, 1.0, 1e-12);
}

TEST(Residuals, EmptyWindowLeavesTheResidualFinite) {
    Comparison c(space_k, norm_squared);
    // An all-zero window together with a zero reference norm must still give a finite number.
    for (double& w : c.context.window_k.re) w = 0.0;
    c.context.norm_k = 0.0;
    EXPECT_TRUE(std::isfinite(c.error_with_model(0.3)));
}

TEST(Residuals, SumsOverNoPointsAreZero) {
    SignalArray empty;
    // Default-constructed signals have no points, and each sum over them must be exactly 0.
    EXPECT_EQ(weighted_squared_norm(empty, empty, true), 0.0);
    EXPECT_EQ(inner_product_magnitude(empty, empty, false), 0.0);
}

// A map's rows outside the window weigh nothing: once the windows' rows are known, a weighted residual
// makes and reads only the rows they reach, and gives the number the whole map gives, bit for bit (no
// number too); the scalar norm still reads every row.
TEST(Residuals, WaveletResidualsReadOnlyTheRowsTheWindowReaches) {
    // Map points are stored row by row: index row × nk + k, with rows on the R grid. Only rows
    // with R in [1.5, 3.0], or [2.0, 2.5] for the first shell, keep any weight.
    for (int norm : {norm_squared, norm_L1, norm_scalar}) {
        Comparison c(space_w, norm);
        for (int row = 0; row < c.p.nk; ++row) {
            const double r = r_grid_value(c.p, row);
            for (int k = 0; k < c.p.nk; ++k) {
                const auto point = static_cast<std::size_t>(row * c.p.nk + k);
                if (r < 1.5 || r > 3.0) c.context.window_w.re[point] = 0.0;
                if (r < 2.0 || r > 2.5) c.context.window_w_first_shell.re[point] = 0.0;
            }
        }
        std::vector<double> whole;
        // A NaN scale makes the model NaN, and the restricted path must give NaN wherever the full
        // path does.
        for (const double scale : {0.5, -0.7, std::nan("")}) {
            for (const bool first_shell : {false, true}) whole.push_back(c.error_with_model(scale, first_shell));
        }
        // Once the tables are prepared, the context knows which rows the windows reach. The check
        // below requires that span to be under half the rows, so the restricted path really skips
        // rows.
        prepare_transform_tables(c.context);
        ASSERT_TRUE(c.context.window_rows_known);
        EXPECT_LT(c.context.window_w_rows[1] - c.context.window_w_rows[0], c.p.nk / 2);
        std::size_t n = 0;
        for (const double scale : {0.5, -0.7, std::nan("")}) {
            for (const bool first_shell : {false, true}) {
                const double error = c.error_with_model(scale, first_shell);
                // NaN never equals itself, so NaN results are matched with isnan instead of
                // EXPECT_EQ.
                if (std::isnan(whole[n])) {
                    EXPECT_TRUE(std::isnan(error)) << norm << ' ' << first_shell;
                } else {
                    EXPECT_EQ(error, whole[n]) << norm << ' ' << scale << ' ' << first_shell;
                }
                ++n;
            }
        }
    }
}

// Likewise in R space: once the windows' points are known, a weighted residual transforms only the R points
// its window weighs and gives the number of the whole transform, bit for bit, for an infinite chi too.
// A new first-shell window is followed.
TEST(Residuals, RResidualsTransformOnlyThePointsTheWindowWeighs) {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    for (int norm : {norm_squared, norm_L1, norm_scalar}) {
        Comparison c(space_r, norm);
        for (int j = 0; j < c.p.nk; ++j) {
            // Together with the fixture's cut above R 3.0, the R window now weighs only [1.5,
            // 3.0].
            if (r_grid_value(c.p, j) < 1.5) c.context.window_r.re[j] = 0.0;
        }
        const auto errors = [&c] {
            std::vector<double> all;
            for (const double scale : {0.5, -0.7, std::nan("")}) {
                for (const bool first_shell : {false, true}) all.push_back(c.error_with_model(scale, first_shell));
            }
            // Resetting to a finite model first makes the single infinite point the only
            // non-finite value in chi.
            c.error_with_model(0.5);  // one infinite point in a finite chi
            c.state.spectra[0].chi.re[static_cast<std::size_t>(c.p.nk / 3)] = infinity;
            all.push_back(compute_exafs_error(c.context, c.state.spectra[0], false));
            return all;
        };
        const std::vector<double> whole = errors();
        prepare_transform_tables(c.context);
        ASSERT_TRUE(c.context.window_columns_known);
        EXPECT_LT(c.context.window_r_columns[1] - c.context.window_r_columns[0], c.p.nk / 2);
        const std::vector<double> part = errors();
        for (std::size_t n = 0; n < whole.size(); ++n) {
            if (std::isnan(whole[n])) {
                EXPECT_TRUE(std::isnan(part[n])) << norm << ' ' << n;
            } else {
                EXPECT_EQ(part[n], whole[n]) << norm << ' ' << n;
            }
        }
        set_up_first_shell_windows(c.context, 3.0);  // wider than the window the points were found on
        const double first_shell = c.error_with_model(0.5, true);
        // Clearing window_columns_known forces the full transform. Equal errors therefore show
        // that the restricted path followed the widened first-shell window rather than the columns
        // found earlier.
        c.context.window_columns_known = false;
        EXPECT_EQ(first_shell, c.error_with_model(0.5, true)) << norm;
    }
}
