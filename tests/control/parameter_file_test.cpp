/*
 * Tests the parameter-file writer and reader together: the canonical and complete layouts, key
 * matching, value parsing, record lists, warnings, derived values and the errors that end a run.
 * Each test starts from a Calculation filled with defaults. It then either writes that calculation
 * to a string, or puts a text into input.dat inside a ScopedWorkFolder and reads it back while
 * stdout is captured. The read helper returns the reader's end code and the console text up to the
 * parameter echo, so expected outputs hold only the warnings and errors. Round-trip tests read
 * into a fresh defaulted calculation, so a key the writer drops comes back as its default and the
 * check fails.
 */
#include "control/calculation.hpp"
#include "control/parameter_reader.hpp"
#include "control/parameter_writer.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

namespace {

// Starts every test from the defaults, so the reader changes only the keys a test's text names and
// all other expectations rest on default values.
std::unique_ptr<Calculation> defaulted_calculation() {
    auto calc = std::make_unique<Calculation>();
    set_parameter_defaults(*calc);
    return calc;
}

struct ReadResult {
    int code;           // -1 when the reader returned
    std::string output; // console lines before the echo of the parameters
};

// Reads the given file body (between BEGIN and END unless given whole) into the calculation.
ReadResult read_parameters(Calculation& calc, const std::string& text, bool spectrum_flag = false,
                           const std::string& extra = "") {
    // The work folder scopes input.dat to this call; binary mode makes "\r\n" line ends reach the
    // reader exactly as the test wrote them.
    ScopedWorkFolder folder;
    std::ofstream("input.dat", std::ios::binary) << text;
    CaptureStdout capture;
    // The code is whatever exit_code_of reports for the call; cases below expect 1, 3 and 4 from
    // runs that end, and -1 when the reader returns.
    const int code = exit_code_of([&] { read_parameter_file(calc, "input.dat", spectrum_flag, extra); });
    std::string output = capture.text();
    // The reader echoes the parameters after it reads them, and that echo holds "BEGIN\n".
    // Everything from the first such line is erased, so a warning printed after the echo would be
    // lost too.
    const auto echo = output.find("BEGIN\n");
    // The blank line that opens the echo comes before "BEGIN\n" and is kept, which is why most
    // expected outputs end in "\n".
    if (echo != std::string::npos) output.erase(echo);
    return {code, output};
}

// Wraps a body in BEGIN and END so a test can list only the keys it changes.
ReadResult read_body(Calculation& calc, const std::string& body) {
    return read_parameters(calc, "BEGIN\n" + body + "END\n");
}

// Gives the canonical layout that the writer produces for calc.
std::string written(const Calculation& calc) {
    std::ostringstream out;
    write_parameter_file(calc, out);
    return out.str();
}

// Returns the whole line of a key as written, or an empty string when no such line exists.
std::string line_of(const std::string& text, const std::string& key) {
    // Written keys sit after 14 spaces. The trailing space in the pattern keeps a longer key that
    // starts with the same letters from matching.
    const auto at = text.find(std::string(14, ' ') + key + ' ');
    if (at == std::string::npos) return "";
    // When the key is on the last line with no newline, find returns npos and substr takes the
    // rest of the text.
    return text.substr(at, text.find('\n', at) - at);
}

}  // namespace

// Any change to a default, to the order of keys or to the padding shows up here as a byte
// difference from the stored example file.
TEST(ParameterWriter, DefaultsGiveTheExampleFileByteForByte) {
    const auto calc = defaulted_calculation();
    // TALQ_SOURCE_DIR locates the example file in the source tree, so the test does not depend on
    // the folder it runs from.
    EXPECT_EQ(written(*calc), file_text(std::string(TALQ_SOURCE_DIR) + "/tests/control/data/example.dat"));
}

// Only the records in use are written: with two spectra, each record key gets exactly two values,
// even though more records exist.
TEST(ParameterWriter, RecordKeysCarryOneValuePerRecordInUse) {
    auto calc = defaulted_calculation();
    calc->parameters.ints[IntKey::Number_of_spectra] = 2;
    calc->spectrum_parameters[0].doubles[SpectrumDoubleKey::k_min] = 2.0;
    calc->spectrum_parameters[1].doubles[SpectrumDoubleKey::k_min] = 3.0;
    calc->spectrum_parameters[1].doubles[SpectrumDoubleKey::Spectrum_weight] = 1.0 / 3.0;
    const std::string text = written(*calc);
    // The key starts after 14 spaces and its value 39 characters later: "k_min" is 5 characters
    // plus 34 spaces.
    EXPECT_EQ(line_of(text, "k_min"), std::string(14, ' ') + "k_min" + std::string(34, ' ') + "2 3");
    // Record 0 keeps its default weight, written as -1; record 1 holds 1/3, written with six
    // significant digits as 0.333333.
    EXPECT_EQ(line_of(text, "Spectrum_weight"), std::string(14, ' ') + "Spectrum_weight" + std::string(24, ' ') + "-1 0.333333");
}

// A key longer than its width is written whole with no space after it. A key that fits is padded
// to width plus one: "abc" at width 5 gets 3 spaces.
TEST(ParameterWriter, LongKeysAreWrittenWithoutPadding) {
    std::ostringstream out;
    write_padded_key(out, std::string(40, 'k'), 37);
    EXPECT_EQ(out.str(), std::string(40, 'k'));
    std::ostringstream fits;
    write_padded_key(fits, "abc", 5);
    EXPECT_EQ(fits.str(), "abc   ");
}

// Each key changed here goes into a different block (ints, strings, bools, a seed slot, a
// structure record, a spectrum record), so one round trip covers all the storage kinds.
TEST(ParameterWriter, WrittenFileReadsBackToTheSameValues) {
    auto original = defaulted_calculation();
    original->parameters.ints[IntKey::Number_of_structures] = 2;
    original->parameters.strings[StringKey::Move_type] = "move_one";
    // MT_seed_first + 3 is the fourth of the consecutive seed slots; the negative value checks
    // that a sign survives the trip.
    original->parameters.ints[IntKey::MT_seed_first + 3] = -17;
    original->parameters.bools[BoolKey::adjust_weights] = true;
    original->structure_parameters[1].strings[StructureStringKey::Supercell] = "3x3x1";
    original->structure_parameters[1].bools[StructureBoolKey::pbc] = false;
    original->spectrum_parameters[0].doubles[SpectrumDoubleKey::R_max] = 1.0 / 7.0;
    const std::string text = written(*original);

    auto copy = defaulted_calculation();
    // The written file is read as a whole text, BEGIN and END included, so read_parameters is used
    // here rather than read_body.
    ASSERT_EQ(read_parameters(*copy, text).code, -1);
    EXPECT_EQ(copy->parameters.ints[IntKey::Number_of_structures], 2);
    EXPECT_EQ(copy->parameters.strings[StringKey::Move_type], "move_one");
    EXPECT_EQ(copy->parameters.ints[IntKey::MT_seed_first + 3], -17);
    EXPECT_TRUE(copy->parameters.bools[BoolKey::adjust_weights]);
    EXPECT_EQ(copy->structure_parameters[1].strings[StructureStringKey::Supercell], "3x3x1");
    EXPECT_FALSE(copy->structure_parameters[1].bools[StructureBoolKey::pbc]);
    // Structure 0 was not touched, so its pbc must stay at its default of true while record 1
    // carries false.
    EXPECT_TRUE(copy->structure_parameters[0].bools[StructureBoolKey::pbc]);
    // 1/7 is written with six significant digits, so the value read back is 0.142857, not 1/7.
    EXPECT_DOUBLE_EQ(copy->spectrum_parameters[0].doubles[SpectrumDoubleKey::R_max], 0.142857);
    // move_all is derived from Move_type while reading; "move_one" must leave it false.
    EXPECT_FALSE(copy->move_all);
}

// Files that continue a run carry the keys the canonical layout leaves out, after its last section.
TEST(ParameterWriter, CompleteFileAddsEveryUnwrittenKeyBeforeEndAndReadsBack) {
    auto original = defaulted_calculation();
    ParameterBlock& p = original->parameters;
    p.strings[StringKey::Norm_type] = "L1";
    // Flipping every bool makes each bool key prove it is written and read: a bool that is left
    // out comes back unflipped.
    for (int slot = 0; slot < BoolKey::count; ++slot) p.bools[slot] = !p.bools[slot];
    p.doubles[DoubleKey::MC_temperature] = 450.0;
    p.ints[IntKey::Actual_geometry_format] = 2;
    p.lj_epsilons = {0.5, 0.25, 0.125, 1, 2, 3};
    p.ints[IntKey::Number_of_structures] = 2;
    original->structure_parameters[1].strings[StructureStringKey::File_with_potential] = "second.dat";
    original->spectrum_parameters[0].strings[SpectrumStringKey::File_with_phase] = "phase.dat";

    std::ostringstream complete;
    write_complete_parameter_file(*original, complete);
    const std::string canonical = written(*original);
    // The canonical text ends in "END\n", four characters. The complete file must repeat
    // everything before that and then add its own section.
    const std::string sections = canonical.substr(0, canonical.size() - 4);  // without "END\n"
    ASSERT_EQ(complete.str().substr(0, sections.size()), sections);
    const std::string added = complete.str().substr(sections.size());
    // The section header is 80 characters: 28 '#', the 23-character " ADVANCED_AND_OBSOLETE ", 28
    // '#' and a newline.
    EXPECT_EQ(added.substr(0, 80), std::string(28, '#') + " ADVANCED_AND_OBSOLETE " + std::string(28, '#') + "\n");
    EXPECT_EQ(line_of(added, "LJ_epsilons"), std::string(14, ' ') + "LJ_epsilons" + std::string(28, ' ') + "0.5 0.25 0.125 1 2 3");
    // Title is written once, in the canonical part, so the added section must not repeat it.
    EXPECT_EQ(added.find("Title"), std::string::npos) << "the title keeps its line after BEGIN";
    // The last 84 characters are a rule of 79 '#', its newline, and "END\n".
    EXPECT_EQ(added.substr(added.size() - 84), std::string(79, '#') + "\nEND\n");

    auto copy = defaulted_calculation();
    ASSERT_EQ(read_parameters(*copy, complete.str()).code, -1);
    const ParameterBlock& q = copy->parameters;
    EXPECT_EQ(q.strings[StringKey::Norm_type], "L1");
    // On failure the slot's name is streamed, so a bad key is named rather than given only as an
    // index.
    for (int slot = 0; slot < BoolKey::count; ++slot) EXPECT_EQ(q.bools[slot], p.bools[slot]) << q.bools.names[slot];
    EXPECT_EQ(q.doubles[DoubleKey::MC_temperature], 450.0);
    EXPECT_EQ(q.ints[IntKey::Actual_geometry_format], 2);
    EXPECT_EQ(q.lj_epsilons, p.lj_epsilons);
    EXPECT_EQ(copy->structure_parameters[1].strings[StructureStringKey::File_with_potential], "second.dat");
    EXPECT_EQ(copy->spectrum_parameters[0].strings[SpectrumStringKey::File_with_phase], "phase.dat");
}

// A run writes its whole parameter set into the files it continues from, a record key's values all on
// its line: ten spectra and ten structures whose names are as long as a value may be make the longest
// lines there are, and read back as they were.
TEST(ParameterWriter, TenRecordsOfTheLongestValuesReadBack) {
    auto original = defaulted_calculation();
    ParameterBlock& p = original->parameters;
    // Every record is used, so each record key is written with ten values on one line, which gives
    // the longest lines a run can write.
    p.ints[IntKey::Number_of_spectra] = max_spectra;
    p.ints[IntKey::Number_of_structures] = max_structures;
    p.strings[StringKey::File_for_restart] = std::string(max_parameter_value_length, 'r');
    // A folder of 242 characters makes each structure path long, while each stays well under the
    // value limit.
    const std::string folder = "/" + std::string(240, 'd') + "/";
    for (int i = 0; i < max_spectra; ++i) {
        // The leading digit keeps the ten names distinct, and the max-1 letters make each exactly
        // max_parameter_value_length long.
        const std::string name = std::to_string(i) + std::string(max_parameter_value_length - 1, 's');
        original->spectrum_parameters[i].strings[SpectrumStringKey::File_with_experimental_EXAFS_signal] = name;
        original->structure_parameters[i].strings[StructureStringKey::File_with_structure] =
            folder + "structure" + std::to_string(i) + ".p1";
    }
    std::ostringstream complete;
    write_complete_parameter_file(*original, complete);
    // The canonical and the complete layouts are both read back, since either can hold these
    // longest lines.
    for (const std::string& text : {written(*original), complete.str()}) {
        auto copy = defaulted_calculation();
        const ReadResult result = read_parameters(*copy, text);
        // The console text is shown on failure, because an error here comes from a line or value
        // limit that the output names.
        ASSERT_EQ(result.code, -1) << result.output;
        EXPECT_EQ(copy->parameters.strings[StringKey::File_for_restart], p.strings[StringKey::File_for_restart]);
        for (int i = 0; i < max_spectra; ++i) {
            const auto key = SpectrumStringKey::File_with_experimental_EXAFS_signal;
            EXPECT_EQ(copy->spectrum_parameters[i].strings[key], original->spectrum_parameters[i].strings[key]) << i;
            EXPECT_EQ(copy->structure_parameters[i].strings[StructureStringKey::File_with_structure],
                      original->structure_parameters[i].strings[StructureStringKey::File_with_structure])
                << i;
        }
    }
}

// Matching allows one trailing colon on either side. Two colons, empty keys and a difference in
// letter case all fail.
TEST(ParameterReader, KeysMatchWithOneTrailingColonOnEitherSide) {
    EXPECT_TRUE(parameter_keys_match("time1", "time1:"));
    EXPECT_TRUE(parameter_keys_match("time1:", "time1"));
    EXPECT_FALSE(parameter_keys_match("time1::", "time1"));
    EXPECT_FALSE(parameter_keys_match("", ""));
    EXPECT_FALSE(parameter_keys_match("Time1", "time1"));
}

// Old key spellings, with or without a colon, must set the current keys and print no warning.
TEST(ParameterReader, LegacyNamesReachTheirCurrentKeys) {
    auto calc = defaulted_calculation();
    const ReadResult result = read_body(*calc,
                                        "Write_every_... 5\n"
                                        "Save_restart_file_every_... 50\n"
                                        "adjust_T: 0\n"
                                        "Min._k_value_for_EXAFS 2.5\n"
                                        "Max._k_value_for_EXAFS: 12\n"
                                        "dk_value_for_EXAFS: 0.1\n"
                                        "k_power_for_EXAFS: 3\n");
    EXPECT_EQ(result.code, -1);
    // Since the output holds only text printed before the echo, no "WARNING" means the legacy
    // names were not treated as unknown keys.
    EXPECT_EQ(result.output.find("WARNING"), std::string::npos);
    EXPECT_EQ(calc->parameters.ints[IntKey::time1], 5);
    EXPECT_EQ(calc->parameters.ints[IntKey::time2], 50);
    EXPECT_FALSE(calc->parameters.bools[BoolKey::adjust_acceptance]);
    const auto& d = calc->spectrum_parameters[0].doubles;
    EXPECT_EQ(d[SpectrumDoubleKey::k_min], 2.5);
    EXPECT_EQ(d[SpectrumDoubleKey::k_max], 12.0);
    EXPECT_EQ(d[SpectrumDoubleKey::dk], 0.1);
    EXPECT_EQ(d[SpectrumDoubleKey::k_power], 3.0);
}

// One body covers comments, a value on the next line, values split across lines, and keys that
// follow values on the same line.
TEST(ParameterReader, SingleValuesWordsCommentsAndUnknownKeys) {
    auto calc = defaulted_calculation();
    const ReadResult result = read_body(*calc,
                                        "# a comment line\n"
                                        "Number_of_states 16 # the population\n"
                                        "Title My run here\n"
                                        "Froze_in\n"
                                        "  200 Stop_after 7\n"
                                        "MT_seed 1 2\n 3 4\n"
                                        "LJ_epsilons 1 2 3 4 5 6\n"
                                        "File_for_restart saved Number_of_threads 2 # keys follow values\n");
    EXPECT_EQ(result.code, -1);
    // "saved" is taken and "Number_of_threads 2" is still read as a key after it on the same line;
    // the trailing comment is ignored.
    EXPECT_EQ(calc->parameters.strings[StringKey::File_for_restart], "saved");
    // The title names nothing, so a title with a space is read by its first word, but not silently.
    EXPECT_NE(result.output.find("WARNING: VALUE OF PARAMETER Title (My run here) HOLDS A SPACE: ONLY My IS USED!\n"),
              std::string::npos) << result.output;
    EXPECT_EQ(calc->parameters.ints[IntKey::Number_of_states], 16);
    EXPECT_EQ(calc->parameters.strings[StringKey::Title], "My");
    // After the title takes "My", "run" is read as a key; it is unknown, and the rest of its line
    // is skipped.
    EXPECT_NE(result.output.find("WARNING - unknown parameter (run)\n"), std::string::npos);
    EXPECT_EQ(result.output.find("(here)"), std::string::npos) << "the rest of an unknown key's line is dropped";
    // "Froze_in" stands alone, so its value 200 comes from the next line, and "Stop_after 7" on
    // that line is still read.
    EXPECT_EQ(calc->parameters.ints[IntKey::Froze_in], 200);
    EXPECT_EQ(calc->parameters.ints[IntKey::Stop_after], 7);
    // The four seeds come two from each line, filling MT_seed_first to MT_seed_first + 3 in order.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(calc->parameters.ints[IntKey::MT_seed_first + i], i + 1);
    // Six epsilons fill lj_epsilons, so the last value lands in index 5.
    EXPECT_EQ(calc->parameters.lj_epsilons[5], 6.0);
}

// A file named per record, a comment after the names and a list given again read as before.
TEST(ParameterReader, FileListsOfOneNamePerRecordInUseAreRead) {
    // The second File_for_FT line replaces the first, so record 0 ends with "ft.dat". Edge with
    // three names for two spectra is still accepted.
    auto calc = defaulted_calculation();
    const ReadResult result = read_body(*calc,
                                        "File_for_FT a.dat b.dat\nFile_for_FT ft.dat # the FT\n"
                                        "Number_of_spectra 2\nFile_with_experimental_EXAFS_signal x.dat y.dat # two\n"
                                        "Edge Cu Zn Fe\n");
    EXPECT_EQ(result.code, -1) << result.output;
    EXPECT_EQ(calc->spectrum_parameters[0].strings[SpectrumStringKey::File_for_FT], "ft.dat");
    EXPECT_EQ(calc->spectrum_parameters[1].strings[SpectrumStringKey::File_with_experimental_EXAFS_signal], "y.dat");
}

TEST(ParameterReader, UnknownKeysNameTheNearestKnownKeyWhenOneIsNear) {
    auto calc = defaulted_calculation();
    // Each unknown key produces one warning. The test expects a suggestion for a case slip, a
    // missing letter, a trailing colon and "Kmin", but none for "foo".
    const ReadResult result = read_body(*calc, "Stop_afer 3\nfile_with_structure: x.p1\nTitel x\nKmin 3\nfoo 1\n");
    // The whole output is compared, so warnings must come in file order and nothing else may be
    // printed before the echo's blank line.
    EXPECT_EQ(result.output, "WARNING - unknown parameter (Stop_afer); did you mean Stop_after?\n"
                             "WARNING - unknown parameter (file_with_structure:); did you mean File_with_structure?\n"
                             "WARNING - unknown parameter (Titel); did you mean Title?\n"
                             "WARNING - unknown parameter (Kmin); did you mean k_min?\n"
                             "WARNING - unknown parameter (foo)\n"
                             "\n");
}

TEST(ParameterReader, ValueMissingOnItsLineIsTakenFromTheNextLine) {
    auto calc = defaulted_calculation();
    // Title alone takes the next line's first word, "Space"; "w" is then read as a key of its own.
    const ReadResult result = read_body(*calc, "Title\nSpace w\n");
    EXPECT_EQ(calc->parameters.strings[StringKey::Title], "Space");
    EXPECT_NE(result.output.find("WARNING - unknown parameter (w)\n"), std::string::npos);
}

// With three spectra, a list shorter than three repeats its last value: k_min 2.0 3.0 gives 2, 3,
// 3.
TEST(ParameterReader, RecordListsRepeatTheirLastValueToTheEnd) {
    auto calc = defaulted_calculation();
    read_body(*calc,
              "Number_of_spectra 3\n"
              "k_min 2.0 3.0\n"
              "Edge Ge Cu # comment\n"
              "N_legs  4 x 6\n"
              "Number_of_structures 2\n"
              "pbc 0 1\n"
              "labels_to_element_name true\n");
    const auto& s = calc->spectrum_parameters;
    EXPECT_EQ(s[0].doubles[SpectrumDoubleKey::k_min], 2.0);
    EXPECT_EQ(s[1].doubles[SpectrumDoubleKey::k_min], 3.0);
    EXPECT_EQ(s[2].doubles[SpectrumDoubleKey::k_min], 3.0);
    EXPECT_EQ(s[1].strings[SpectrumStringKey::Edge], "Cu");
    // "#" after "Cu" is not taken as a comment inside a list, so spectrum 2 gets "#" as its edge.
    EXPECT_EQ(s[2].strings[SpectrumStringKey::Edge], "#") << "a list takes the rest of its line, comment included";
    EXPECT_EQ(s[3].strings[SpectrumStringKey::Edge], "Ge") << "records past the used ones end as copies of record 0";
    EXPECT_EQ(s[0].ints[SpectrumIntKey::N_legs], 4);
    // "x" is not a number and is skipped, so 6 goes to record 1 rather than record 2.
    EXPECT_EQ(s[1].ints[SpectrumIntKey::N_legs], 6) << "empty pieces and words do not count";
    EXPECT_FALSE(calc->structure_parameters[0].bools[StructureBoolKey::pbc]);
    EXPECT_TRUE(calc->structure_parameters[1].bools[StructureBoolKey::pbc]);
    // "true" is not a number, so labels_to_element_name is left as it was.
    EXPECT_FALSE(calc->structure_parameters[1].bools[StructureBoolKey::labels_to_element_name]);
}

TEST(ParameterReader, UnusedRecordsBecomeCopiesOfRecordZero) {
    auto calc = defaulted_calculation();
    // With the default spectrum and structure counts, only record 0 is in use. The second k_min
    // value is therefore not kept: every later record copies record 0's 2.0.
    read_body(*calc, "k_min 2.0 3.0\nSupercell 2 2 2 3x3x1\n");
    for (int i = 1; i < max_spectra; ++i) {
        EXPECT_EQ(calc->spectrum_parameters[i].doubles[SpectrumDoubleKey::k_min], 2.0);
    }
    // The three words "2 2 2" join into "2x2x2"; "3x3x1" is not used since only one structure is
    // in use.
    EXPECT_EQ(calc->structure_parameters[0].strings[StructureStringKey::Supercell], "2x2x2");
    EXPECT_EQ(calc->structure_parameters[5].strings[StructureStringKey::Supercell], "2x2x2");
}

TEST(ParameterReader, TabsDoNotSeparateNumericListValues) {
    auto calc = defaulted_calculation();
    // If the tab separated values, record 1 would get 3.0. Record 1 repeating 2.0 shows that only
    // one value was read.
    read_body(*calc, "Number_of_spectra 2\nk_min 2.0\t3.0\n");
    EXPECT_EQ(calc->spectrum_parameters[0].doubles[SpectrumDoubleKey::k_min], 2.0);
    EXPECT_EQ(calc->spectrum_parameters[1].doubles[SpectrumDoubleKey::k_min], 2.0);
}

TEST(ParameterReader, ListValuesThatAreNoPlainNumbersAreReadAsBeforeWithAWarning) {
    auto calc = defaulted_calculation();
    // Each piece that is not a plain number is either skipped or read up to its first character
    // that is not part of a number, and each such piece is reported.
    const ReadResult result = read_body(*calc,
                                        "Number_of_spectra 2\nk_max 12,5\nk_min abc 3  2x\nN_legs 4.5\n"
                                        "pbc 1 true\nS02 0.9 \t\n");
    EXPECT_EQ(result.code, -1) << result.output;
    EXPECT_EQ(result.output, "WARNING: parameter k_max: \"12,5\" read as 12\n"
                             "WARNING: parameter k_min: \"abc\" skipped; \"2x\" read as 2\n"
                             "WARNING: parameter N_legs: \"4.5\" read as 4\n"
                             "WARNING: parameter pbc: \"true\" skipped\n"
                             "\n");
    EXPECT_EQ(calc->spectrum_parameters[0].doubles[SpectrumDoubleKey::k_max], 12.0);
    // "abc" is skipped, so the list starts at 3, and "2x" gives record 1 its 2.
    EXPECT_EQ(calc->spectrum_parameters[0].doubles[SpectrumDoubleKey::k_min], 3.0);
    EXPECT_EQ(calc->spectrum_parameters[1].doubles[SpectrumDoubleKey::k_min], 2.0);
    EXPECT_EQ(calc->spectrum_parameters[0].ints[SpectrumIntKey::N_legs], 4);
    // Trailing spaces and a tab after 0.9 count as white space, not as a value, so no warning is
    // printed.
    EXPECT_EQ(calc->spectrum_parameters[0].doubles[SpectrumDoubleKey::S02], 0.9) << "white space around is no text";
}

TEST(ParameterReader, SupercellWordsJoinInThrees) {
    auto calc = defaulted_calculation();
    // Words join in threes into "AxBxC"; a written "3x3x1" counts as one cell; a lone number at
    // the end is repeated three times.
    read_body(*calc, "Number_of_structures 3\nSupercell 2 2 2 3x3x1 5\n");
    EXPECT_EQ(calc->structure_parameters[0].strings[StructureStringKey::Supercell], "2x2x2");
    EXPECT_EQ(calc->structure_parameters[1].strings[StructureStringKey::Supercell], "3x3x1");
    EXPECT_EQ(calc->structure_parameters[2].strings[StructureStringKey::Supercell], "5x5x5");
}

TEST(ParameterReader, ListKeyAloneOnItsLineGetsNoValues) {
    auto calc = defaulted_calculation();
    // Unlike a single-value key, a list key alone on its line takes nothing from the next line;
    // Edge keeps its default and "Cu" is read as a key.
    const ReadResult result = read_body(*calc, "Edge\nCu Zn\n");
    EXPECT_EQ(calc->spectrum_parameters[0].strings[SpectrumStringKey::Edge], "Ge");
    EXPECT_NE(result.output.find("WARNING - unknown parameter (Cu)\n"), std::string::npos);
}

TEST(ParameterReader, WindowsLineEndsReadTheSame) {
    auto calc = defaulted_calculation();
    // Text before BEGIN is skipped, and every line ends in "\r\n"; no value may keep the '\r'.
    const ReadResult result =
        read_parameters(*calc, "header\r\nBEGIN\r\nTitle run\r\nEdge Cu\r\nN_legs 4\r\nNumber_of_threads 3\r\nEND\r\n");
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(calc->parameters.strings[StringKey::Title], "run");
    EXPECT_EQ(calc->spectrum_parameters[0].strings[SpectrumStringKey::Edge], "Cu");
    EXPECT_EQ(calc->spectrum_parameters[0].ints[SpectrumIntKey::N_legs], 4);
    EXPECT_EQ(calc->parameters.ints[IntKey::Number_of_threads], 3);
}

TEST(ParameterReader, AdjustmentsAfterReadingWarnInOrder) {
    auto calc = defaulted_calculation();
    // The changed values produce warnings in a fixed order, and the thread limit is checked after
    // the echo's blank line has been printed.
    const ReadResult result = read_body(*calc,
                                        "Number_of_states 33\n"
                                        "k_min 0.0\nk_max 20\ndk 0\n"
                                        "Number_of_threads 300\n");
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.output,
              "WARNING: CHANGING THE VALUE OF PARAMETER: Number_of_states from 33 to 34\n"
              "WARNING: changing kmin  to 0.05\n"
              "WARNING: changing kmax  to 19.95\n"
              "WARNING: changing kstep  to 0.05\n"
              "\n"
              "WARNING: SPECIFIED NUMBER OF THREADS EXCEEDS BUILT-IN LIMIT! 300 asked for, 256 used\n");
    EXPECT_EQ(calc->parameters.ints[IntKey::Number_of_states], 34);
    EXPECT_EQ(calc->parameters.ints[IntKey::Number_of_threads], 256);
    // The adjusted thread count is copied into the spectrum record as well.
    EXPECT_EQ(calc->spectrum_parameters[0].thread_count, 256);
    // After the changes, the k grid runs from 0.05 to 19.95 in steps of 0.05: 19.9 / 0.05 = 398
    // steps, so 399 points.
    EXPECT_EQ(calc->spectrum_parameters[0].nk, 399);
}

TEST(ParameterReader, CountsBelowOneAreRaisedToOne) {
    auto calc = defaulted_calculation();
    // Values below one are raised to one, each with a warning; the thread warning again comes
    // after the blank line.
    const ReadResult result = read_body(*calc, "Number_of_states 0\nNumber_of_threads -2\n");
    EXPECT_EQ(result.output,
              "WARNING: CHANGING THE VALUE OF PARAMETER: Number_of_states from 0 to 1\n"
              "\n"
              "WARNING: CHANGING THE VALUE OF PARAMETER: Number_of_threads from -2 to 1\n");
    EXPECT_EQ(calc->parameters.ints[IntKey::Number_of_states], 1);
    EXPECT_EQ(calc->parameters.ints[IntKey::Number_of_threads], 1);
    EXPECT_EQ(calc->spectrum_parameters[0].thread_count, 1);

    auto single = defaulted_calculation();
    // A count of one is kept silently, so only the echo's blank line is printed.
    EXPECT_EQ(read_body(*single, "Number_of_states 1\n").output, "\n");
}

TEST(ParameterReader, DerivedValuesAfterReading) {
    auto calc = defaulted_calculation();
    // Derived fields are set from what was read, for every spectrum in use.
    read_body(*calc,
              "Number_of_spectra 3\nSpace q\nNorm_type L1\nMove_type one\nAcceptance_rate 0.5\n"
              "Maximal_step_length 0.02\nPolarization 0_0_1 1__0_1\nStructure fcc\n");
    for (int i = 0; i < 3; ++i) {
        // Three spectra with no weights given each get 1/3.
        EXPECT_DOUBLE_EQ(calc->spectrum_parameters[i].doubles[SpectrumDoubleKey::Spectrum_weight], 1.0 / 3.0);
        EXPECT_EQ(calc->spectrum_parameters[i].space_code, space_q);
        EXPECT_EQ(calc->spectrum_parameters[i].norm_code, norm_L1);
    }
    EXPECT_EQ(calc->axis_label_q, "[Q]");
    EXPECT_EQ(calc->axis_label_w, "W");
    EXPECT_FALSE(calc->move_all);
    EXPECT_DOUBLE_EQ(calc->log_acceptance, std::log(0.5));
    EXPECT_EQ(calc->step_length, 0.02);
    // Pieces of a polarization are separated by '_'; the empty piece in "1__0_1" is skipped, so it
    // reads as 1, 0, 1.
    EXPECT_EQ(calc->spectrum_parameters[0].polarization, (std::array<double, 3>{0, 0, 1}));
    EXPECT_TRUE(calc->spectrum_parameters[1].has_polarization);
    EXPECT_EQ(calc->spectrum_parameters[1].polarization, (std::array<double, 3>{1, 0, 1}));
    EXPECT_EQ(calc->structure_parameters[0].type_code, structure_type_fcc);

    // log(1) is 0 and log(0) has no finite value; for both rates the code stores -1e100 instead of
    // the logarithm.
    for (const char* rate : {"1.0", "0"}) {
        auto other = defaulted_calculation();
        read_body(*other, std::string("Acceptance_rate ") + rate + "\n");
        EXPECT_EQ(other->log_acceptance, -1e100) << rate;
    }
}

// The name is written into every file the run continues from: one that such a file would not read back
// as itself is refused before the parameter file is read.
TEST(ParameterReader, SpectrumSwitchRenamesEveryUsedSpectrum) {
    auto calc = defaulted_calculation();
    read_parameters(*calc, "BEGIN\nNumber_of_spectra 2\nEND\n", true, "mine.dat");
    EXPECT_EQ(calc->spectrum_parameters[0].strings[SpectrumStringKey::File_with_experimental_EXAFS_signal], "mine.dat");
    EXPECT_EQ(calc->spectrum_parameters[1].strings[SpectrumStringKey::File_with_experimental_EXAFS_signal], "mine.dat");

    // A name that cannot be written back as one word within the value length is refused with end
    // code 3.
    const std::pair<std::string, std::string> refused[] = {
        {"", "it is empty"},
        {"my spectrum.dat", "it holds white space"},
        {std::string(max_parameter_value_length + 1, 'a'), "it is longer than 6000 characters"},
    };
    for (const auto& [name, reason] : refused) {
        auto other = defaulted_calculation();
        // The file text has no BEGIN, which would end with code 4; getting 3 shows the name is
        // checked before the file is read.
        const ReadResult result = read_parameters(*other, "no BEGIN here\n", true, name);
        EXPECT_EQ(result.code, 3) << name;
        EXPECT_EQ(result.output,
                  "ERROR: THE FILE NAME GIVEN WITH -spectrum CANNOT BE KEPT IN A PARAMETER FILE: " + reason + "!\n");
    }
}

TEST(ParameterReader, EchoesTheParametersThroughTheWriter) {
    auto calc = defaulted_calculation();
    ScopedWorkFolder folder;
    std::ofstream("input.dat") << "BEGIN\nTitle echo\nEND\n";
    CaptureStdout capture;
    read_parameter_file(*calc, "input.dat", false, "");
    // The echo is a blank line followed by exactly what the writer produces for the calculation
    // read.
    EXPECT_EQ(capture.text(), "\n" + written(*calc));
}

TEST(ParameterReader, BrokenFilesEndTheRunWithAClearError) {
    struct Case {
        const char* text;
        int code;
        const char* message;
    };
    // Code 4 marks a file that cannot be read as written; code 1 marks values read but refused.
    // find is used, so some messages are only the start of the full text.
    const Case cases[] = {
        {"Title x\nEND\n", 4, "ERROR: NO BEGIN LINE IN PARAMETER FILE input.dat!\n"},
        {"BEGIN\nTitle x\n", 4, "ERROR: NO END OF PARAMETERS (END) IN PARAMETER FILE input.dat!\n"},
        {"BEGIN\nNumber_of_states 2.5\nEND\n", 4, "ERROR: CANNOT READ VALUE OF PARAMETER Number_of_states (2.5)!\n"},
        {"BEGIN\nadjust_step true\nEND\n", 4, "ERROR: CANNOT READ VALUE OF PARAMETER adjust_step (true)!\n"},
        {"BEGIN\nMaximal_step_length nan\nEND\n", 4, "ERROR: CANNOT READ VALUE OF PARAMETER Maximal_step_length (nan)!\n"},
        {"BEGIN\nNumber_of_states 99999999999\nEND\n", 4,
         "ERROR: CANNOT READ VALUE OF PARAMETER Number_of_states (99999999999)!\n"},
        {"BEGIN\nTitle\n", 4, "ERROR: NO VALUE FOR PARAMETER Title BEFORE THE END OF THE PARAMETER FILE!\n"},
        {"BEGIN\nNumber_of_spectra 11\nEND\n", 1, "ERROR: Number_of_spectra must be between 1 and 10!\n"},
        {"BEGIN\nNumber_of_structures 0\nEND\n", 1, "ERROR: Number_of_structures must be between 1 and 10!\n"},
        {"BEGIN\nk_min 5\nk_max 4\nEND\n", 1, "ERROR: kmax < kmin!\n"},
        {"BEGIN\nR_min 5\nR_max 4\nEND\n", 1, "ERROR: Rmax < Rmin!\n"},
        {"BEGIN\nPolarization 1_1\nEND\n", 1, "ERROR: POLARIZATION NOT RECKOGNIZED!\n"},
        {"BEGIN\nPolarization 1_1_1_1\nEND\n", 1, "ERROR: POLARIZATION NOT RECKOGNIZED!\n"},
        {"BEGIN\nPolarization 1e308_1_0\nEND\n", 1, "ERROR: POLARIZATION NOT RECKOGNIZED!\n"},
        // Values that cannot be used are refused when read, not stages later.
        {"BEGIN\nN_legs 9\nEND\n", 1, "ERROR: PARAMETER N_legs = 9 CANNOT BE USED: a path has at most 8 legs!\n"},
        {"BEGIN\nN_legs 1\nEND\n", 1,
         "ERROR: PARAMETER N_legs = 1 CANNOT BE USED: a scattering path has at least 2 legs (out to a scatterer and back)!\n"},
        {"BEGIN\nN_legs -1\nEND\n", 1, "ERROR: PARAMETER N_legs = -1 CANNOT BE USED: a scattering path has at least 2 legs"},
        {"BEGIN\nNumber_of_spectra 2\nN_legs 4 0\nEND\n", 1, "ERROR: PARAMETER N_legs = 0 CANNOT BE USED"},
        {"BEGIN\nR_max_for_FEFF 0\nEND\n", 1,
         "ERROR: PARAMETER R_max_for_FEFF = 0 CANNOT BE USED: a path length limit must be positive!\n"},
        {"BEGIN\nR_max_for_FEFF -1\nEND\n", 1, "ERROR: PARAMETER R_max_for_FEFF = -1 CANNOT BE USED"},
        // Only the first word of a value written with a space would be used: another file, another number.
        {"BEGIN\nFile_for_residuals out put.dat\nEND\n", 4,
         "ERROR: VALUE OF PARAMETER File_for_residuals (out put.dat) HOLDS A SPACE: A VALUE IS ONE WORD!\n"},
        {"BEGIN\nFEFF_path /opt/my feff/feff85L # FEFF\nEND\n", 4,
         "ERROR: VALUE OF PARAMETER FEFF_path (/opt/my feff/feff85L) HOLDS A SPACE: A VALUE IS ONE WORD!\n"},
        {"BEGIN\nStop_after 100 000\nEND\n", 4, "ERROR: VALUE OF PARAMETER Stop_after (100 000) HOLDS A SPACE"},
        {"BEGIN\nNumber_of_states 2147483647\nEND\n", 1,
         "ERROR: PARAMETER Number_of_states = 2.14748e+09 CANNOT BE USED: a population holds at most 1000000 states!\n"},
        {"BEGIN\nk_power_in_IO 1e26\nEND\n", 1,
         "ERROR: PARAMETER k_power_in_IO = 1e+26 CANNOT BE USED: a k weight lies between 0 and 10!\n"},
        {"BEGIN\nNumber_of_spectra 2\nk_power 2 -1\nEND\n", 1,
         "ERROR: PARAMETER k_power = -1 CANNOT BE USED: a k weight lies between 0 and 10!\n"},
        {"BEGIN\nS02 0\nEND\n", 1, "ERROR: PARAMETER S02 = 0 CANNOT BE USED: it must be positive!\n"},
        {"BEGIN\nn_scf 1e20\nEND\n", 1, "ERROR: PARAMETER n_scf = 1e+20 CANNOT BE USED: it is a count of iterations!\n"},
        {"BEGIN\nRDF_bin_width 0\nEND\n", 1, "ERROR: PARAMETER RDF_bin_width = 0 CANNOT BE USED: bins must be at least 1e-05 wide!\n"},
        {"BEGIN\ndk 1e-300\nEND\n", 1,
         "ERROR: PARAMETER dk = 1e-300 CANNOT BE USED: the k grid would hold more than 4000 points!\n"},
        {"BEGIN\ndE0 -1e300\nEND\n", 1, "ERROR: PARAMETER dE0 = -1e+300 CANNOT BE USED: its magnitude exceeds 1e+30!\n"},
        {"BEGIN\nR_min -100\nEND\n", 1,
         "ERROR: PARAMETER R_min = -100 CANNOT BE USED: the middle of the R range, the wavelet centre, is negative!\n"},
        {"BEGIN\nMaximal_step_length 1e31\nEND\n", 1,
         "ERROR: PARAMETER Maximal_step_length = 1e+31 CANNOT BE USED: its magnitude exceeds 1e+30!\n"},
        {"BEGIN\nNumber_of_structures 2\nScale_coordinates_by 1 1e200\nEND\n", 1,
         "ERROR: PARAMETER Scale_coordinates_by = 1e+200 CANNOT BE USED: its magnitude exceeds 1e+30!\n"},
        // A scale that leaves FEFF no structure to work on, refused before FEFF fails on it stages later.
        {"BEGIN\nScale_coordinates_by 0\nEND\n", 1,
         "ERROR: PARAMETER Scale_coordinates_by = 0 CANNOT BE USED: it turns the lengths of the structure file into "
         "angstrom, so it lies above 0 and at most 1000!\n"},
        {"BEGIN\nNumber_of_structures 2\nScale_coordinates_by 1 -1\nEND\n", 1, "PARAMETER Scale_coordinates_by = -1 CANNOT"},
        {"BEGIN\nScale_coordinates_by 1e9\nEND\n", 1, "PARAMETER Scale_coordinates_by = 1e+09 CANNOT BE USED"},
        // A range that ends below its start is no fault of R_min, whatever the middle of the range.
        {"BEGIN\nR_max -1e9\nEND\n", 1, "ERROR: Rmax < Rmin!\n"},
        // A list names one file per record in use: more names show a name written with a space.
        {"BEGIN\nFile_with_structure my structure.p1\nEND\n", 4,
         "ERROR: VALUE OF PARAMETER File_with_structure (my structure.p1) HOLDS A SPACE: A FILE NAME IS ONE WORD, ONE "
         "PER STRUCTURE IN USE (1)!\n"},
        {"BEGIN\nNumber_of_spectra 2\nFile_for_FT a.dat my ft.dat # the FTs\nEND\n", 4,
         "ERROR: VALUE OF PARAMETER File_for_FT (a.dat my ft.dat) HOLDS A SPACE: A FILE NAME IS ONE WORD, ONE PER "
         "SPECTRUM IN USE (2)!\n"},
    };
    // Each case uses its own fresh calculation, so no case depends on values left by another.
    for (const Case& c : cases) {
        auto calc = defaulted_calculation();
        const ReadResult result = read_parameters(*calc, c.text);
        EXPECT_EQ(result.code, c.code) << c.text;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << c.text << "\n" << result.output;
    }

    // A line or a value of the longest length is read; one character more is refused, a value as soon as
    // it is read, since a run would write it onto lines longer than a line may be.
    const Case limits[] = {
        {"# ", -1, ""},
        {"# a", 4, "ERROR: LINE LONGER THAN 65536 CHARACTERS IN PARAMETER FILE!\n"},
        {"Title ", -1, ""},
        {"Title a", 4, "ERROR: VALUE OF PARAMETER Title IS LONGER THAN 6000 CHARACTERS!\n"},
        {"Number_of_spectra 2\nFile_with_experimental_EXAFS_signal x.dat ", -1, ""},
        {"Number_of_spectra 2\nFile_with_experimental_EXAFS_signal x.dat a", 4,
         "ERROR: VALUE OF PARAMETER File_with_experimental_EXAFS_signal IS LONGER THAN 6000 CHARACTERS!\n"},
    };
    for (const Case& c : limits) {
        const bool whole_line = c.text[0] == '#';
        // For a comment line, the 'a' fill brings "# " plus fill to exactly
        // max_parameter_line_length. For a value, the fill alone is the value's full length, and
        // "a" makes it one too long.
        const std::size_t fill = whole_line ? max_parameter_line_length - 2 : max_parameter_value_length;
        auto calc = defaulted_calculation();
        const ReadResult result =
            read_parameters(*calc, "BEGIN\n" + std::string(c.text) + std::string(fill, 'a') + "\nEND\n");
        EXPECT_EQ(result.code, c.code) << c.text;
        if (c.code != -1) {
            // For a case that ends the run, the whole output must be its one message: the run ends
            // before anything else is printed.
            EXPECT_EQ(result.output, c.message) << c.text;
        }
    }
}

// Each case has ranges that are well ordered but leave nothing to compare; all end with code 1.
TEST(ParameterReader, RangesWithNothingToCompareEndTheRun) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"BEGIN\nk_min 5\nk_max 5\nEND\n", "ERROR: kmax = kmin = 5: the k range has no width!\n"},
        {"BEGIN\nR_min 2\nR_max 2\nEND\n", "ERROR: Rmax = Rmin = 2: the R range has no width!\n"},
        {"BEGIN\nk_min 2\nk_max 12\ndk 100\nEND\n",
         "ERROR: PARAMETER dk = 100 CANNOT BE USED: the k range from k_min 2 to k_max 12 would hold a single point of "
         "the k grid!\n"},
        // 201 k points make an R step of 10/201: the range holds no point of the R grid.
        {"BEGIN\nk_min 2\nk_max 12\nR_min 2.01\nR_max 2.03\nEND\n",
         "ERROR: the R range from R_min 2.01 to R_max 2.03 holds no point of the R grid (step 0.0497512): there is "
         "nothing to compare!\n"},
    };
    for (const Case& c : cases) {
        auto calc = defaulted_calculation();
        const ReadResult result = read_parameters(*calc, c.text);
        EXPECT_EQ(result.code, 1) << c.text;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << c.text << "\n" << result.output;
    }
    // The narrowest ranges that still hold points are kept: two in k, one in R (of step 5).
    auto calc = defaulted_calculation();
    // dk 10 over 2 to 12 gives (12 - 2) / 10 + 1 = 2 k points; R from 0 to 5 holds one point of
    // step 5.
    const ReadResult narrow = read_parameters(*calc, "BEGIN\nk_min 2\nk_max 12\ndk 10\nR_min 0\nR_max 5\nEND\n");
    EXPECT_EQ(narrow.code, -1) << narrow.output;
    EXPECT_EQ(calc->spectrum_parameters[0].nk, 2);
}

// A file that cannot be opened ends with code 4, and the message includes the system's reason.
TEST(ParameterReader, MissingFileEndsWith4) {
    auto calc = defaulted_calculation();
    ScopedWorkFolder folder;
    CaptureStdout capture;
    EXPECT_EQ(exit_code_of([&] { read_parameter_file(*calc, "absent.dat", false, ""); }), 4);
    EXPECT_EQ(capture.text(), "ERROR: PARAMETER FILE CANNOT BE OPENED! (absent.dat: No such file or directory)\n");
}
