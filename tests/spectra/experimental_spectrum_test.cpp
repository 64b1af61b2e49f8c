/*
 * Tests the readers of experimental tables and the interpolation that maps tables onto the model's
 * k grid. Each test runs in a scratch work folder, writes a table into exp.dat and reads it
 * through read_spectrum. That helper captures stdout and the exit code of read_experimental_exafs,
 * and the checks compare the chi values landed on the grid and the exact warning or error text.
 * Successful reads give the code -1. Broken files give 4, and bad parameters or too little
 * coverage give 1. The last tests drive read_experimental_amplitude_phase, interpolate_to_grid and
 * interpolate_with_e0_shift directly.
 */
#include "spectra/experimental_spectrum.hpp"
#include "spectra_fixture.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <utility>

namespace {

// Everything one read yields: the exit code, the captured stdout, and the chi array filled on the
// grid of the parameters passed in.
struct Reading {
    int code;
    std::string output;
    SignalArray chi;
};

// The defaults, dE0 0 and S02 1, mean no energy shift and no division, so the rows are reproduced
// as they were weighted.
Reading read_spectrum(const SpectrumParameters& p, const std::string& text, double dE0 = 0.0, double S02 = 1.0) {
    // Binary mode writes "\r\n" and any raw bytes exactly as given. The temporary stream is
    // flushed and closed at the end of this statement, before the reader opens the file.
    std::ofstream("exp.dat", std::ios::binary) << text;
    Reading reading{-1, "", {}};
    // The reader fills reading.chi, so it is sized here from p's k grid and line before the call.
    alloc_signal(reading.chi, p, signal_line);
    CaptureStdout capture;
    reading.code = exit_code_of([&] { read_experimental_exafs(reading.chi, "exp.dat", dE0, S02); });
    reading.output = capture.text();
    return reading;
}

}  // namespace

TEST(ExperimentalSpectrum, DataOnTheGridIsReproducedAndDividedByS02) {
    ScopedWorkFolder folder;
    const SpectrumParameters p = spectrum_with_range(2.0, 12.0);
    std::ostringstream text;
    text << std::setprecision(17) << "# chi k\n";
    // Rows sit exactly on the grid abscissae with 17 digits and CRLF endings, so interpolation
    // must return them to 1e-12.
    for (int i = 0; i < p.nk; ++i) text << std::sin(0.3 * i) << ' ' << k_grid_value(p, i) << "\r\n";
    const Reading reading = read_spectrum(p, text.str(), 0.0, 0.5);
    ASSERT_EQ(reading.code, -1);
    EXPECT_EQ(reading.output, "");
    // S02 0.5 divides each value, doubling it.
    for (int i = 0; i < p.nk; ++i) EXPECT_NEAR(reading.chi.re[i], 2 * std::sin(0.3 * i), 1e-12) << i;
    std::ifstream written("ipolEXAFS.dat");
    double chi = 0, k = 0;
    // The first row of ipolEXAFS.dat is the grid point at k_min 2, where sin(0) gives chi 0.
    written >> chi >> k;
    EXPECT_NEAR(chi, 0.0, 1e-12);
    EXPECT_NEAR(k, 2.0, 1e-12) << "the interpolated file keeps chi before k like the input";
}

TEST(ExperimentalSpectrum, EnergyShiftMovesTheAbscissae) {
    // A dE0 of 10 eV gives a shift term of -2.6242934.
    EXPECT_NEAR(energy_shift_term(10.0), -2.6242934, 1e-6);
    ScopedWorkFolder folder;
    const SpectrumParameters p = spectrum_with_range(1.0, 3.0, 0.001);
    // chi equal to k in a k^2-weighted file: a straight line is interpolated exactly.
    const Reading reading = read_spectrum(p, "0 0.5\n1 1\n2 2\n3 3\n4 4\n", 10.0);
    // The row at k = 1 moves to sqrt(1 - g) = sqrt(1 + 2.6242934) ≈ 1.9038. Its unweighted chi of
    // 1 is weighted there by 1.9038² ≈ 3.6243.
    const double placed = std::sqrt(1.0 + 2.6242934);
    // On a grid from 1 with step 0.001, that point is index round(0.9038 / 0.001) = 904.
    const int at = static_cast<int>(std::lround((placed - 1.0) / 0.001));
    // The tolerance absorbs the rounding of 1.9038 to the nearest grid point.
    EXPECT_NEAR(reading.chi.re[at], placed * placed, 2e-3) << "the point at k = 1 now sits at 1.9038, weighted there";
    // The row at k = 0.5 moves to about 1.695, above grid point 0 at k = 1, so that point takes
    // the first row's value 0.
    EXPECT_NEAR(reading.chi.re[0], 0.0, 1e-12) << "below the first shifted point the first row's value is taken";
}

// The shift moves chi itself: a point read at k_o lands at k with the weight of k, not the one it had.
TEST(ExperimentalSpectrum, AnEnergyShiftMovesUnweightedChiAndWeightsItWhereItLands) {
    ScopedWorkFolder folder;
    const SpectrumParameters p = spectrum_with_range(3.0, 12.0);
    const double S02 = 0.9;
    const auto chi = [](double k) { return std::sin(5.1 * k) / k; };
    for (const double dE0 : {-2.88, 7.5}) {
        // Rows at the abscissae the shift takes onto the grid points, and a few beyond the grid's ends.
        const double g = energy_shift_term(dE0);
        // origin(k) is the abscissa that the shift maps onto k, since a row at k_o lands at
        // sqrt(k_o² - g).
        const auto origin = [g](double k) { return std::sqrt(k * k + g); };
        std::ostringstream text;
        text << std::setprecision(17);
        // Running i from -3 to nk + 2 puts rows beyond both ends of the grid, so every grid point
        // is bracketed after the shift.
        for (int i = -3; i < p.nk + 3; ++i) {
            const double k_o = origin(k_grid_value(p, i));
            // The file is k²-weighted, so each row stores chi(k_o) · k_o².
            text << chi(k_o) * k_o * k_o << ' ' << k_o << '\n';
        }
        const Reading reading = read_spectrum(p, text.str(), dE0, S02);
        ASSERT_EQ(reading.output, "");
        for (const int i : {0, 1, 20, p.nk / 2, p.nk - 1}) {
            const double k = k_grid_value(p, i);
            // Each grid point has a row landing exactly on it, so the value must equal the
            // unweighted chi from origin(k), weighted by k² and divided by S02, to 1e-12.
            EXPECT_NEAR(reading.chi.re[i], k * k * chi(origin(k)) / S02, 1e-12) << "dE0 " << dE0 << ", k " << k;
        }
    }

    // Between the rows too the shift reads as a file whose k column the shift has rewritten: each row's
    // unweighted chi at its new k, weighted there, k^3 from a k^2-weighted file.
    SpectrumParameters cubed = spectrum_with_range(3.0, 12.0, 0.037);
    // The step 0.037 puts grid points between the rows, and k_power 3 makes the reader reweight
    // from the file's k² to k³.
    cubed.doubles[SpectrumDoubleKey::k_power] = 3.0;
    const double g = energy_shift_term(-2.88);
    std::ostringstream read_at_k, read_at_new_k;
    read_at_k << std::setprecision(17);
    read_at_new_k << std::setprecision(17);
    for (int i = 0; i <= 140; ++i) {
        const double k = 2.0 + 0.1 * i;
        // new_k is where the shift sends a row read at k. With dE0 -2.88 the term g is positive,
        // so k = 2 moves down to about sqrt(4 - g).
        const double new_k = std::sqrt(k * k - g);
        read_at_k << chi(k) * k * k << ' ' << k << '\n';
        // The second file already holds each row at its landing point, weighted there, and is read
        // with no shift.
        read_at_new_k << chi(k) * new_k * new_k << ' ' << new_k << '\n';
    }
    const Reading shifted = read_spectrum(cubed, read_at_k.str(), -2.88);
    const Reading rewritten = read_spectrum(cubed, read_at_new_k.str());
    // Agreement at every grid point shows that the shift interpolates in the moved abscissae. It
    // does not move values that were already interpolated.
    for (int i = 0; i < cubed.nk; ++i) EXPECT_NEAR(shifted.chi.re[i], rewritten.chi.re[i], 1e-12) << i;
}

TEST(ExperimentalSpectrum, KWeightingAndEnds) {
    ScopedWorkFolder folder;
    SpectrumParameters p = spectrum_with_range(0.5, 6.0, 0.5);
    p.doubles[SpectrumDoubleKey::k_power] = 3.0;
    // Rows are chi then k, so "2 0" is chi 2 at k 0. Reweighting from the input's k² to k³
    // multiplies each value by k: 0, 3, 10 and 28 at k = 0, 1, 2 and 4.
    const Reading reading = read_spectrum(p, "2 0\n3 1\n5 2\n7 4\n");
    // Grid point 0 lies at k = 0.5, halfway between the reweighted 0 and 3.
    EXPECT_NEAR(reading.chi.re[0], 1.5, 1e-12) << "a row at k = 0 reweighted gets 0";
    EXPECT_NEAR(reading.chi.re[1], 3.0, 1e-12) << "k_power 3 over an input of 2 multiplies by k";
    // Grid point 7 lies at k = 4, the last row.
    EXPECT_NEAR(reading.chi.re[7], 28.0, 1e-12);
    EXPECT_NEAR(reading.chi.re[11], 28.0, 1e-12) << "above the last row its value is kept";
}

TEST(ExperimentalSpectrum, BrokenTablesAreReportedNeverMisread) {
    ScopedWorkFolder folder;
    const SpectrumParameters p = spectrum_with_range(1.0, 3.0, 0.5);
    // "3 x" ends the reading after two rows. The data then end at k = 2, below k_max 3, which
    // gives the second warning.
    const Reading partial = read_spectrum(p, "1 1\n2 2\n3 x\n4 4\n");
    EXPECT_EQ(partial.code, -1);
    EXPECT_EQ(partial.output,
              "WARNING: only 2 of 4 data rows of exp.dat could be read; reading stopped at the first incomplete row\n"
              "WARNING: the data of exp.dat end at k = 2, below k_max 3: their last value is held up to k_max\n");
    // Grid point 4 lies at k = 3, where the last row read, 2, is held.
    EXPECT_NEAR(partial.chi.re[4], 2.0, 1e-12);
    EXPECT_EQ(file_text("tempfile"), "1 1\n2 2\n3 x\n4 4");

    // A line whose first character is a blank is not a comment, so it counts as a third data row
    // that fails to read.
    const Reading blank_comment = read_spectrum(p, "1 1\n2 2\n # a blank first: a data row\n");
    EXPECT_NE(blank_comment.output.find("only 2 of 3 data rows"), std::string::npos);

    // Comment lines and an empty line, with CRLF endings, leave no data rows, which exits with
    // code 4.
    const Reading empty = read_spectrum(p, "# only\r\n#comments\r\n\r\n");
    EXPECT_EQ(empty.code, 4);
    EXPECT_EQ(empty.output, "ERROR: NO DATA IN FILE WITH EXPERIMENTAL EXAFS!\n");

    // Data that are there but cannot be read as rows: the error says what stands in their place.
    const std::pair<std::string, std::string> unreadable[] = {
        {std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xed\x9d", 12),
         "ERROR: exp.dat is gzip-compressed, not a text table: decompress it, or export the data as a text file of "
         "columns\n"},
        {std::string("PK\x03\x04\x00\x00", 6), "ERROR: exp.dat holds binary content (line 1), not a text table of numbers\n"},
        {"# chi,k\n0.1,1\n0.2,2\n",
         "ERROR: line 2 of exp.dat, '0.1,1', is not a row of 2 numbers: the numbers are separated by commas; separate "
         "them by blanks or tabs\n"},
        {"\xEF\xBB\xBF  # chi k\n0.1 1\n0.2 2\n",
         "ERROR: line 1 of exp.dat, '  # chi k', is not a row of 2 numbers: a comment line must begin with '#' as its "
         "very first character\n"},
        {"chi k\n0.1 1\n", "ERROR: line 1 of exp.dat, 'chi k', is not a row of 2 numbers\n"},
    };
    // Each unreadable file exits with 4 and prints exactly its own message, with nothing else
    // before it.
    for (const auto& [text, message] : unreadable) {
        const Reading reading = read_spectrum(p, text);
        EXPECT_EQ(reading.code, 4) << message;
        EXPECT_EQ(reading.output, message);
    }

    SpectrumParameters bad_column = p;
    // Column_for_k 0 is refused with code 1, unlike the file errors, which give 4.
    bad_column.ints[SpectrumIntKey::Column_for_k] = 0;
    const Reading column = read_spectrum(bad_column, "1 1\n");
    EXPECT_EQ(column.code, 1);
    EXPECT_EQ(column.output, "ERROR: WRONG COLUMN NUMBER FOR k OR chi!\n");

    SignalArray chi;
    alloc_signal(chi, p, signal_line);
    CaptureStdout capture;
    // A missing file exits with 4. The message carries the file name and the system's error text.
    EXPECT_EQ(exit_code_of([&] { read_experimental_exafs(chi, "absent.dat", 0, 1); }), 4);
    EXPECT_EQ(capture.text(), "ERROR: FILE WITH EXPERIMENTAL EXAFS CANNOT BE OPENED! (absent.dat: No such file or directory)\n");
}

TEST(ExperimentalSpectrum, TablesThatCannotBeChiOfKAreRefused) {
    ScopedWorkFolder folder;
    SpectrumParameters p = spectrum_with_range(2.0, 12.0);
    // mu(E) with the energies in column 1.
    p.ints[SpectrumIntKey::Column_for_k] = 1;
    p.ints[SpectrumIntKey::Column_for_chi] = 2;
    // The value 8800 in the k column exceeds the bound of 30 named in the message, so the table is
    // refused as energies.
    const Reading energies = read_spectrum(p, "# E mu\n8800 0.11\n8810 0.12\n8820 0.14\n");
    EXPECT_EQ(energies.code, 4);
    EXPECT_EQ(energies.output, "ERROR: exp.dat is not a chi(k) spectrum: its k column (column 1, Column_for_k) holds "
                               "8800 on line 2, where k stays below 30 1/A; is it mu(E) over energies in eV? talq "
                               "needs chi(k)\n");

    // A "k chi" file read with the default columns, chi in column 1 and k in column 2.
    p.ints[SpectrumIntKey::Column_for_k] = 2;
    p.ints[SpectrumIntKey::Column_for_chi] = 1;
    // Column 2, read as k, falls from 0.5 to 0.25. Column 1 rises, so the message proposes
    // swapping the column numbers.
    const Reading swapped = read_spectrum(p, "2 0.5\n3 0.25\n4 -0.125\n5 0.2\n");
    EXPECT_EQ(swapped.code, 4);
    EXPECT_EQ(swapped.output, "ERROR: the k column of exp.dat does not increase: with Column_for_k 2 and "
                              "Column_for_chi 1, line 2 has k = 0.25 after k = 0.5 on line 1; column 1 increases: if "
                              "it holds k, set Column_for_k 1 and Column_for_chi 2\n");
    const Reading repeated = read_spectrum(p, "0.1 2\n0.2 3\n0.3 3\n0.2 12\n");
    EXPECT_EQ(repeated.output, "ERROR: the k column of exp.dat does not increase: with Column_for_k 2 and "
                               "Column_for_chi 1, line 3 has k = 3 after k = 3 on line 2\n");
}

TEST(ExperimentalSpectrum, DataThatEndBeforeKmaxAreReportedAndTooShortOnesRefused) {
    ScopedWorkFolder folder;
    const SpectrumParameters p = spectrum_with_range(2.0, 13.0);
    std::ostringstream to_8, to_6;  // chi k on k = 0, 0.1, ...
    for (int i = 0; i <= 80; ++i) to_8 << std::sin(0.3 * i) << ' ' << 0.1 * i << '\n';
    for (int i = 0; i <= 60; ++i) to_6 << std::sin(0.3 * i) << ' ' << 0.1 * i << '\n';
    // Data over k = 0 to 8 cover 6 of the 11 units from 2 to 13, at least half, so they are read
    // with a warning.
    const Reading short_data = read_spectrum(p, to_8.str());
    EXPECT_EQ(short_data.code, -1);
    EXPECT_EQ(short_data.output,
              "WARNING: the data of exp.dat end at k = 8, below k_max 13: their last value is held up to k_max\n");
    // A dE0 of -10 eV gives the term +2.6242934, so the last point moves to sqrt(64 - 2.624) ≈
    // 7.83, and the warning names the shift.
    const Reading shifted = read_spectrum(p, to_8.str(), -10.0);
    EXPECT_NE(shifted.output.find("end at k = 7.83"), std::string::npos) << shifted.output;
    EXPECT_NE(shifted.output.find("(after the dE0 shift of -10 eV)"), std::string::npos);

    // Data to k = 6 overlap the range only from 2 to 6, which is 4 of 11 units, under half, so
    // they are refused with code 1.
    const Reading too_short = read_spectrum(p, to_6.str());
    EXPECT_EQ(too_short.code, 1);
    EXPECT_EQ(too_short.output, "ERROR: the data of exp.dat cover k = 0 to 6, less than half of the compared range "
                                "from k_min 2 to k_max 13: choose k_min and k_max inside the data\n");

    std::ostringstream from_1;
    for (int i = 10; i <= 80; ++i) from_1 << std::sin(0.3 * i) << ' ' << 0.1 * i << '\n';
    // The data start at k = 1, above k_min 0.05, so their first value is held down with a warning.
    const Reading late = read_spectrum(spectrum_with_range(0.05, 8.0), from_1.str());
    EXPECT_EQ(late.output,
              "WARNING: the data of exp.dat begin at k = 1, above k_min 0.05: their first value is held down to k_min\n");
}

TEST(ExperimentalSpectrum, ColumnsArePickedByNumber) {
    ScopedWorkFolder folder;
    SpectrumParameters p = spectrum_with_range(1.0, 2.0, 1.0);
    p.ints[SpectrumIntKey::Columns_in_input] = 3;
    p.ints[SpectrumIntKey::Column_for_k] = 1;
    p.ints[SpectrumIntKey::Column_for_chi] = 3;
    // Column 2 holds 99 on every row and must be ignored.
    const Reading reading = read_spectrum(p, "1 99 5\n2 99 6\n");
    EXPECT_NEAR(reading.chi.re[0], 5.0, 1e-12);
    EXPECT_NEAR(reading.chi.re[1], 6.0, 1e-12);

    // One column as both k and chi, and column numbers beyond what the widest line can hold (here 3
    // numbers in 6 characters), are refused before a row is read.
    const std::pair<std::array<int, 3>, const char*> refused[] = {
        {{3, 3, 3}, "ERROR: Column_for_k AND Column_for_chi ARE BOTH 3: k and chi cannot be read from one column of "
                    "exp.dat!\n"},
        {{2147483647, 1, 3}, "ERROR: PARAMETER Columns_in_input = 2147483647 CANNOT BE USED: the widest data line of "
                             "exp.dat (line 2) holds 3 numbers at most!\n"},
        {{3, 4, 1}, "ERROR: PARAMETER Column_for_k = 4 CANNOT BE USED"},
        {{3, 1, 2147483647}, "ERROR: PARAMETER Column_for_chi = 2147483647 CANNOT BE USED"},
    };
    for (const auto& [columns, message] : refused) {
        p.ints[SpectrumIntKey::Columns_in_input] = columns[0];
        p.ints[SpectrumIntKey::Column_for_k] = columns[1];
        p.ints[SpectrumIntKey::Column_for_chi] = columns[2];
        // The widest line, "2 99 6", has 6 characters and so can hold 3 numbers at most. That
        // bounds every column number.
        const Reading wrong = read_spectrum(p, "1 9 5\n2 99 6\n");
        EXPECT_EQ(wrong.code, 1) << message;
        // A result of 0 from rfind with position 0 means the output begins with the message, so
        // the last two entries need only their opening words.
        EXPECT_EQ(wrong.output.rfind(message, 0), 0u) << wrong.output;
    }
}

TEST(FixedGridInterpolation, TablesMapOntoTheModelGrid) {
    ScopedWorkFolder folder;
    // Amplitude tables put k first and the value second, the reverse of exp.dat's default columns.
    std::ofstream("amp.dat") << "# k amplitude\n0 0\n10 1\n20 2\n";
    // The checks imply a grid step of 0.05: index 100 is k = 5 and index 400 is k = 20.
    double grid[fixed_grid_points];
    read_experimental_amplitude_phase("amp.dat", grid);
    EXPECT_NEAR(grid[0], 0.0, 1e-12);
    // k = 5 is halfway between 0 at k = 0 and 1 at k = 10.
    EXPECT_NEAR(grid[100], 0.5, 1e-12);
    EXPECT_NEAR(grid[400], 2.0, 1e-12);

    CaptureStdout capture;
    EXPECT_EQ(exit_code_of([&] { read_experimental_amplitude_phase("pha.dat", grid); }), 4);
    // The message names the amplitude even when the file is called pha.dat.
    EXPECT_EQ(capture.text(), "ERROR: FILE WITH EXPERIMENTAL AMPLITUDE CANNOT BE OPENED! (pha.dat: No such file or directory)\n");
}

TEST(FixedGridInterpolation, AmplitudeTablesWithoutDataOrWithBrokenRowsAreReported) {
    ScopedWorkFolder folder;
    double grid[fixed_grid_points];
    std::ofstream("amp.dat") << "# k amplitude\n\n#only comments\n";
    {
        CaptureStdout capture;
        EXPECT_EQ(exit_code_of([&] { read_experimental_amplitude_phase("amp.dat", grid); }), 4);
        EXPECT_EQ(capture.text(), "ERROR: NO DATA IN FILE WITH EXPERIMENTAL AMPLITUDE!\n");
    }
    // Each ofstream truncates amp.dat, so every block reads only its own table.
    std::ofstream("amp.dat") << "0 0\n10 1\n15 x\n20 4\n";
    {
        CaptureStdout capture;
        EXPECT_EQ(exit_code_of([&] { read_experimental_amplitude_phase("amp.dat", grid); }), -1);
        EXPECT_EQ(capture.text(), "WARNING: only 2 of 4 data rows of amp.dat could be read; reading stopped at the first "
                                  "incomplete row\n");
        // "15 x" ends the table at k = 10, so k = 20 holds the value 1.
        EXPECT_NEAR(grid[400], 1.0, 1e-12) << "the table ends at its last row read";
    }
    // 1e300 is refused with code 4 even though it parses as a double.
    std::ofstream("amp.dat") << "0 0\n10 1e300\n";
    CaptureStdout capture;
    EXPECT_EQ(exit_code_of([&] { read_experimental_amplitude_phase("amp.dat", grid); }), 4);
    EXPECT_EQ(capture.text(), "ERROR: VALUE 1e+300 IN FILE amp.dat CANNOT BE USED!\n");
}

TEST(ExperimentalSpectrum, LinesOfThousandsOfCharactersAreReadWhole) {
    ScopedWorkFolder folder;
    const SpectrumParameters p = spectrum_with_range(1.0, 2.0, 1.0);
    const std::string long_comment = "#" + std::string(5000, 'c') + "\n";
    // The third field, 4000 digits long, lies beyond the two columns read and raises no message.
    // The trailing blanks after "1 1" are ignored too.
    const Reading reading = read_spectrum(p, long_comment + "1 1" + std::string(3000, ' ') + "\n2 2 " +
                                                 std::string(4000, '7') + "\n");
    EXPECT_EQ(reading.code, -1);
    EXPECT_EQ(reading.output, "") << "nothing dropped";
    EXPECT_NEAR(reading.chi.re[0], 1.0, 1e-12);
    EXPECT_NEAR(reading.chi.re[1], 2.0, 1e-12);
}

TEST(ExperimentalSpectrum, ValuesThatOverflowWhenUsedAreRefused) {
    ScopedWorkFolder folder;
    const SpectrumParameters p = spectrum_with_range(1.0, 3.0, 0.5);
    // -1e308 in the chi column is refused as unusable.
    const Reading huge = read_spectrum(p, "1 1\n-1e308 2\n3 3\n");
    EXPECT_EQ(huge.code, 4);
    EXPECT_EQ(huge.output, "ERROR: VALUE -1e+308 IN FILE exp.dat CANNOT BE USED!\n");
    // The k column is bounded like the chi column, so 1e31 there is refused.
    const Reading far = read_spectrum(p, "1 1\n2 1e31\n");
    EXPECT_EQ(far.output, "ERROR: VALUE 1e+31 IN FILE exp.dat CANNOT BE USED!\n") << "k as much as chi";
    // Each number is fine alone, but 2 divided by an S02 of 1e-30 is 2e+30, which is refused.
    const Reading divided = read_spectrum(p, "1 1\n2 2\n", 0.0, 1e-30);
    EXPECT_EQ(divided.code, 4);
    EXPECT_EQ(divided.output, "ERROR: VALUE 2 AT k = 2 IN FILE exp.dat CANNOT BE USED: WEIGHTED BY k AND DIVIDED BY "
                              "S02 IT IS 2e+30!\n");
}

TEST(GridInterpolation, ModelTablesWithoutSentinelsStopAtTheirLastEntry) {
    const SpectrumParameters p = spectrum_with_range(0.05, 3.0, 0.5);
    SignalArray target;
    alloc_signal(target, p, signal_line);
    const std::vector<double> x{0.0, 1.0, 2.0}, y{0.0, 10.0, 20.0};
    interpolate_to_grid(target, x, y);
    // Grid point 1 lies at k = 0.55 on the line y = 10k, giving 5.5.
    EXPECT_NEAR(target.re[1], 5.5, 1e-12);
    // Past the table the last value is copied as it is, so an exact comparison holds.
    EXPECT_EQ(target.re[5], 20.0) << "beyond the table the last value is kept";
    // Grid point 5 lies at k = 2.55, beyond the moved last entry near 2.305, so it holds the
    // reweighted last value. The expected figure is 10 × 5.312 / 4 ≈ 13.28.
    interpolate_with_e0_shift(target, x, y, 5.0, 2.0);
    // With dE0 5 the first entry moves from 0 up to about 1.145, above grid point 0 at 0.05, so
    // that point keeps the first value 0.
    EXPECT_EQ(target.re[0], 0.0) << "a positive shift never reads before the table";
    // k^2-weighted: the last value moves from k = 2 to sqrt(4 + 1.312) and takes the weight of where it lands.
    EXPECT_NEAR(target.re[5], 10.0 * (4.0 - energy_shift_term(5.0)) / 4.0, 1e-12);
}
