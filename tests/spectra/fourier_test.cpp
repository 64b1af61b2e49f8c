/*
 * Tests of the k window and of the forward and back Fourier transforms between the k grid and the
 * R grid. Each test builds a spectrum with spectrum_with_range and single_shell_chi, sizes its
 * outputs with alloc_signal, and checks a property: window values at the range ends and centre,
 * the position and height of a single-shell peak, recovery of chi by the back-transform, and
 * finite results on an empty range. Two local direct-sum transforms that call cos and sin act as
 * the reference. The tabulated transforms must match them bit for bit, including with one
 * FourierTables object reused across grids and with a partial range of R points.
 */
#include "spectra/fourier.hpp"
#include "spectra_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>
#include <numbers>

// The Gaussian window is expected to weigh exactly 0.1 at k_min and k_max and exactly 1 at the
// centre, here (0.05 + 19.0) / 2 = 9.525.
TEST(KWindow, GaussianIsOneTenthAtTheRangeEnds) {
    const SpectrumParameters p = spectrum_with_range(0.05, 19.0);
    EXPECT_NEAR(k_window_value(p, 0.05), 0.1, 1e-12);
    EXPECT_NEAR(k_window_value(p, 19.0), 0.1, 1e-12);
    EXPECT_DOUBLE_EQ(k_window_value(p, 9.525), 1.0);
}

TEST(KWindow, FlatTopHasCosineSills) {
    // Window type 2 adds cosine sills. The test expects weight 0 at k_min = 3, weight 0.5 one unit
    // inside it, weight 1 in the middle, and a small positive tail just past k_max.
    SpectrumParameters p = spectrum_with_range(3.0, 15.0);
    p.doubles[SpectrumDoubleKey::FT_window_type] = 2.0;
    EXPECT_NEAR(k_window_value(p, 4.0), 0.5, 1e-12);
    EXPECT_NEAR(k_window_value(p, 3.0), 0.0, 1e-12);
    EXPECT_EQ(k_window_value(p, 9.0), 1.0);
    const double beyond = k_window_value(p, 15.1);
    EXPECT_GT(beyond, 0.0);
    EXPECT_LT(beyond, 0.01);

    // Type 0 turns the window into a box that includes its ends, so k_min itself weighs 1 and any
    // point below it weighs 0.
    p.doubles[SpectrumDoubleKey::FT_window_type] = 0.0;
    EXPECT_EQ(k_window_value(p, 3.0), 1.0) << "without sills the window is a box with its ends";
    EXPECT_EQ(k_window_value(p, 2.9), 0.0);
}

// With k_min equal to k_max the window must be 1 everywhere, rather than the result of dividing by
// a zero width. Both transforms must then give finite numbers.
TEST(KWindow, EmptyRangeGivesOnesNotNumbers) {
    const SpectrumParameters p = spectrum_with_range(5.0, 5.0);
    EXPECT_EQ(k_window_value(p, 5.0), 1.0);
    EXPECT_EQ(k_window_value(p, 7.0), 1.0);
    SignalArray chi = single_shell_chi(p, 1.0, 2.0), ft, bft;
    alloc_signal(ft, p, signal_line);
    alloc_signal(bft, p, signal_line);
    fourier_transform(chi, ft);
    SignalArray window;
    alloc_signal(window, p, signal_line);
    set_signal_ones(window);
    back_fourier_transform(ft, window, bft);
    EXPECT_TRUE(std::isfinite(ft.re[0]));
    EXPECT_TRUE(std::isfinite(ft.im[0]));
    EXPECT_TRUE(std::isfinite(bft.re[0]));
}

// The imaginary part is the sine projection divided by the window-weighted sum of sin², so a pure
// sine of amplitude A at a grid distance returns A times the window factor. The Gaussian factor is
// 1, so the expected value is 0.7 at the shell's index.
TEST(FourierTransform, SingleShellPeaksAtItsDistanceWithItsAmplitude) {
    const SpectrumParameters p = spectrum_with_range(2.0, 14.0);
    const int shell = 79;  // an R grid point near 2.1 angstrom
    // Taking r from the R grid makes chi's sine coincide with the transform's kernel at index
    // `shell`, which is what makes the 1e-12 tolerance reachable.
    const double r = r_grid_value(p, shell);
    const SignalArray chi = single_shell_chi(p, 0.7, r);
    SignalArray ft;
    alloc_signal(ft, p, signal_line);
    fourier_transform(chi, ft);
    int peak = 0;
    for (int j = 0; j < ft.n; ++j) {
        if (ft.mod[j] > ft.mod[peak]) peak = j;
    }
    EXPECT_EQ(peak, shell);
    EXPECT_NEAR(ft.im[shell], 0.7, 1e-12) << "the imaginary part is normalised by its own sum";

    SpectrumParameters flat = p;
    // For a non-negative window type the factor is (width − sill) / (2√π). Here that is (12 − 1) /
    // 3.5449 ≈ 3.103, so the expected value is about 0.7 × 3.103 ≈ 2.172.
    flat.doubles[SpectrumDoubleKey::FT_window_type] = 1.0;
    SignalArray flat_chi = single_shell_chi(flat, 0.7, r), flat_ft;
    alloc_signal(flat_ft, flat, signal_line);
    fourier_transform(flat_chi, flat_ft);
    EXPECT_NEAR(flat_ft.im[shell], 0.7 * (14.0 - 2.0 - 1.0) / (2 * std::sqrt(std::numbers::pi)), 1e-12);

    SignalArray zero;
    alloc_signal(zero, p, signal_line);
    // A zero chi must give zero modulus at every R point. The same `ft` is reused, so every value
    // it holds must be overwritten.
    fourier_transform(zero, ft);
    for (int j = 0; j < ft.n; ++j) EXPECT_EQ(ft.mod[j], 0.0);
}

TEST(FourierTransform, BackTransformRecoversTheWindowedSignal) {
    SpectrumParameters p = spectrum_with_range(2.0, 14.0);
    // A flat window with sills of type 1 leaves a middle stretch where the back-transform can
    // follow chi without Gaussian damping.
    p.doubles[SpectrumDoubleKey::FT_window_type] = 1.0;
    const SignalArray chi = single_shell_chi(p, 1.0, 2.2);
    SignalArray ft, bft, window;
    alloc_signal(ft, p, signal_line);
    alloc_signal(bft, p, signal_line);
    alloc_signal(window, p, signal_line);
    set_signal_ones(window);
    fourier_transform(chi, ft);
    back_fourier_transform(ft, window, bft);
    // Inside the flat part of the window the back-transform follows chi's oscillation.
    double dot = 0.0, chi_norm = 0.0, bft_norm = 0.0;
    for (int i = 0; i < chi.n; ++i) {
        const double k = k_grid_value(p, i);
        if (k < 4.0 || k > 12.0) continue;
        dot += chi.re[i] * bft.re[i];
        chi_norm += chi.re[i] * chi.re[i];
        bft_norm += bft.re[i] * bft.re[i];
    }
    // This normalised dot product is the cosine of the angle between chi and the back-transform
    // over k in [4, 12]. It checks the shape only, not the scale.
    EXPECT_GT(dot / std::sqrt(chi_norm * bft_norm), 0.99);
}

namespace {

// The transforms as they were first written, with cos and sin called in the sums; the tabulated
// transforms must give the same bits.
void reference_fourier(const SignalArray& input, SignalArray& output) {
    const SpectrumParameters& p = *input.parameters;
    const int n = input.n;
    const double sill = p.doubles[SpectrumDoubleKey::FT_window_type];
    const double width = p.doubles[SpectrumDoubleKey::k_max] - p.doubles[SpectrumDoubleKey::k_min];
    // A negative window type marks the Gaussian, whose factor is 1. Other types scale by the width
    // left after the sill.
    const double factor = sill < 0 ? 1.0 : (width - sill) / (2 * std::sqrt(std::numbers::pi));
    for (int j = 0; j < n; ++j) {
        const double r = r_grid_value(p, j);
        double sc = 0.0, ss = 0.0, a = 0.0, b = 0.0;
        // sc and ss project the windowed input on cos and sin. The sums a and b are the
        // window-weighted norms of those kernels, so dividing by them rescales a pure sine or
        // cosine to its amplitude.
        for (int i = 0; i < n; ++i) {
            const double w = k_window_value(p, k_grid_value(p, i));
            const double x = 2 * k_grid_value(p, i) * r;
            const double c = std::cos(x);
            const double s = std::sin(x);
            sc += input.re[i] * w * c;
            ss += input.re[i] * w * s;
            a += w * c * c;
            b += w * s * s;
        }
        // A zero norm, for example when every window weight is zero, gives 0 instead of 0/0.
        output.re[j] = a != 0 ? factor * sc / a : 0.0;
        output.im[j] = b != 0 ? factor * ss / b : 0.0;
        output.mod[j] = std::sqrt(output.re[j] * output.re[j] + output.im[j] * output.im[j]);
    }
}

// For each k, the direct sum adds the R-window-weighted cosine and sine terms of the transform,
// then undoes the k window, which is clamped below at 0.1.
void reference_back_fourier(const SignalArray& input, const SignalArray& r_window, SignalArray& output) {
    const SpectrumParameters& p = *input.parameters;
    const int n = input.n;
    const double width = p.doubles[SpectrumDoubleKey::k_max] - p.doubles[SpectrumDoubleKey::k_min];
    // The rate a is chosen so that exp(−a (width/2)²) = 0.1 at the range ends. For width 12 this
    // gives a = 4 ln 10 / 144 ≈ 0.0640. A zero width gives a = 0, which also switches off the
    // Gaussian branch so that √(πa) is never zero.
    const double a = width > 0 ? -std::log(0.1) * 4 / (width * width) : 0.0;
    const bool gaussian = p.doubles[SpectrumDoubleKey::FT_window_type] < 0 && a > 0;
    for (int i = 0; i < n; ++i) {
        const double k = k_grid_value(p, i);
        double q = 0.0;
        for (int j = 0; j < n; ++j) {
            const double x = 2 * k * r_grid_value(p, j);
            q += r_window.re[j] * (input.re[j] * std::cos(x) + input.im[j] * std::sin(x));
        }
        // The clamp caps the division at a factor of 10 and avoids dividing by zero where the
        // sills reach zero weight.
        const double m = std::max(k_window_value(p, k), 0.1);
        output.re[i] = gaussian ? p.dR * q / (std::sqrt(std::numbers::pi * a) * m) : q * p.dR / m;
    }
}

// memcmp compares representations, so +0.0 and −0.0 differ and NaNs with equal bits count as
// equal, unlike operator==.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

TEST(FourierTransform, TablesGiveTheBitsOfTheDirectSums) {
    // Four grids are used: a wide Gaussian, a narrower Gaussian, cosine sills of type 2, and an
    // empty range, which are the cases handled above.
    std::vector<SpectrumParameters> grids = {spectrum_with_range(0.05, 19.0), spectrum_with_range(2.0, 14.0),
                                             spectrum_with_range(3.0, 15.0, 0.1), spectrum_with_range(5.0, 5.0)};
    grids[2].doubles[SpectrumDoubleKey::FT_window_type] = 2.0;
    FourierTables shared;  // used for every grid in turn, so it must follow them
    for (const SpectrumParameters& p : grids) {
        SignalArray chi = single_shell_chi(p, 0.9, 2.3);
        for (int i = 0; i < chi.n; ++i) {
            // Every fifth point gets only a signed zero added, so it keeps the single shell's
            // value. The other points gain a second oscillation.
            chi.re[i] += 0.2 * std::cos(7.1 * k_grid_value(p, i)) * (i % 5 == 0 ? -0.0 : 1.0);
        }
        SignalArray window, expected_ft, expected_bft, ft, bft;
        for (SignalArray* s : {&window, &expected_ft, &expected_bft, &ft, &bft}) alloc_signal(*s, p, signal_line);
        // An R window with zeros of both signs and one point of no weight where the transform is huge.
        for (int j = 0; j < window.n; ++j) {
            // Points with R below 4 get distinct positive weights. Beyond that, the weights
            // alternate between +0.0 and −0.0.
            window.re[j] = r_grid_value(p, j) < 4.0 ? 0.5 + 0.001 * j : (j % 2 ? 0.0 : -0.0);
        }
        reference_fourier(chi, expected_ft);
        fourier_transform(chi, shared, ft);
        EXPECT_TRUE(same_bits(ft.re, expected_ft.re) && same_bits(ft.im, expected_ft.im) &&
                    same_bits(ft.mod, expected_ft.mod))
            << p.nk;
        // A stretch of R points starting at an odd one: the same bits there, the rest left as it was.
        SignalArray part;
        alloc_signal(part, p, signal_line);
        // This is the half-open R range [first, end). For n = 10 it is [3, 6). When n ≤ 3 or n ≤ 7
        // the range can be empty, and then every point must keep the sentinel.
        const int first = std::min(3, ft.n), end = std::max(first, ft.n - 4);
        // The sentinel −7 marks values that the partial transform must leave untouched.
        for (int j = 0; j < part.n; ++j) part.re[j] = part.im[j] = part.mod[j] = -7.0;
        fourier_transform(chi, shared, part, first, end);
        for (int j = 0; j < part.n; ++j) {
            const bool made = j >= first && j < end;
            const std::vector<double> expected =
                made ? std::vector<double>{ft.re[j], ft.im[j], ft.mod[j]} : std::vector<double>{-7, -7, -7};
            EXPECT_TRUE(same_bits({part.re[j], part.im[j], part.mod[j]}, expected)) << p.nk << ' ' << j;
        }
        reference_back_fourier(ft, window, expected_bft);
        back_fourier_transform(ft, window, shared, bft);
        EXPECT_TRUE(same_bits(bft.re, expected_bft.re)) << p.nk;

        // Terms of no weight drop out only while they are finite.
        if (ft.n < 2) continue;
        // An infinity and a NaN go into the last two R points, where the window weight is a signed
        // zero. The product 0 × inf is NaN, so the reference sum is NaN there, and the tabulated
        // back-transform, called here without shared tables, must give those same bits.
        ft.re[ft.n - 1] = std::numeric_limits<double>::infinity();
        ft.im[ft.n - 2] = std::nan("");
        reference_back_fourier(ft, window, expected_bft);
        back_fourier_transform(ft, window, bft);
        EXPECT_TRUE(same_bits(bft.re, expected_bft.re)) << p.nk;
    }
}
