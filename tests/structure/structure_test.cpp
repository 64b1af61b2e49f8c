/*
 * Tests how a structure is built from a structure file: reading P1, CIF and xyz text, scaling,
 * supercell sizes and targets, doping, periodic images and rescaling. Most tests write P1 text
 * through calculation_with_p1 and run build_geometry with the console captured. They then compare
 * the printed text, the exit code and the fields of the first Structure. Parameters are set on the
 * Calculation before build_geometry runs, since the build reads them. Each test owns a
 * ScopedWorkFolder, so written files land in a fresh temporary folder.
 */
#include "structure/geometry.hpp"
#include "structure/periodic_images.hpp"
#include "structure/structure.hpp"
#include "structure/supercell.hpp"
#include "structure_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <tuple>

namespace {

// One build's result: the calculation that owns the structure, the console text and the exit code.
// A code of -1 means build_geometry returned instead of ending the run.
struct Built {
    std::unique_ptr<Calculation> calc;
    std::string output;
    int code;
    // The reference is valid only while calc lives, so a Built must outlive any Structure& taken
    // from it.
    Structure& structure() { return calc->structures[0]; }
};

// Writes the P1 text and supercell, sets the absorbing edge and the coordinate scale, then builds
// with the console captured. The default absorber Cu matches fcc_copper_p1; other elements must
// pass their own.
Built build(const std::string& p1_text, const std::string& supercell, double scale = 1.0,
            const std::string& absorber = "Cu") {
    // The code starts at -1 and is overwritten with what exit_code_of reports.
    Built built{calculation_with_p1(p1_text, supercell), "", -1};
    built.calc->spectrum_parameters[0].strings[SpectrumStringKey::Edge] = absorber;
    built.calc->structure_parameters[0].doubles[StructureDoubleKey::Scale_coordinates_by] = scale;
    // Capture starts before the build so every line it prints lands in output; its destructor
    // restores std::cout on return.
    CaptureStdout capture;
    built.code = exit_code_of([&] { build_geometry(*built.calc, ""); });
    built.output = capture.text();
    return built;
}

}  // namespace

TEST(StructureLoading, FccCopperHasTwelveNearestAndSixNextNeighbours) {
    ScopedWorkFolder folder;
    Built built = build(fcc_copper_p1, "2x2x2");
    // Any other code means the build ended the run, and the checks below would read a half-built
    // structure.
    ASSERT_EQ(built.code, -1);
    EXPECT_EQ(built.output,
              "-----------------------------------------------------------\n"
              "                         STRUCTURE # 0\n"
              "                         4 atoms in the unit cell\n"
              "                         2 x 2 x 2 supercell\n"
              "                         32 atoms in the supercell\n"
              "-----------------------------------------------------------\n");
    const Structure& s = built.structure();
    // 4 atoms per unit cell times 2x2x2 cells gives 32; the working list holds the supercell plus
    // its 26 periodic copies, so 27 * 32.
    EXPECT_EQ(s.atom_count, 32);
    EXPECT_EQ(s.working_count, 27 * 32);
    // The basis keeps the cell edge, while the supercell side along c is 2 * 3.61 = 7.22.
    EXPECT_DOUBLE_EQ(s.basis.x, 3.61);
    EXPECT_DOUBLE_EQ(s.supercell_lengths[2], 7.22);
    // In fcc the first shell lies at a/sqrt(2), about 2.553, with 12 atoms, and the second at a =
    // 3.61 with 6. The same counts at a corner, middle and last atom show the periodic copies fill
    // shells that cross the supercell's faces.
    const double nearest = 3.61 / std::sqrt(2.0);
    for (int centre : {0, 13, 31}) {
        EXPECT_EQ(neighbours_between(s, centre, nearest - 0.01, nearest + 0.01), 12) << centre;
        EXPECT_EQ(neighbours_between(s, centre, 3.60, 3.62), 6) << centre;
    }
    // Four Cu atoms reduce to one species with count 1 (a formula, not a total), atomic number 29.
    EXPECT_EQ(s.species_labels, std::vector<std::string>{"Cu"});
    EXPECT_EQ(s.species_counts, std::vector<std::int32_t>{1});
    EXPECT_EQ(s.species_z, std::vector<std::int32_t>{29});
}

// bcc iron: 2 atoms in each of 27 cells gives 54; the first shell is at a*sqrt(3)/2, about 2.482,
// with 8 atoms, and the second at a with 6.
TEST(StructureLoading, BccIronHasEightNearestNeighbours) {
    ScopedWorkFolder folder;
    Built built = build("Fe bcc\n1.0\n2.8665 0 0\n0 2.8665 0\n0 0 2.8665\nFe\n2\nDirect\n0 0 0 Fe\n0.5 0.5 0.5 Fe\n",
                        "3x3x3", 1.0, "Fe");
    const Structure& s = built.structure();
    ASSERT_EQ(s.atom_count, 54);
    const double nearest = 2.8665 * std::sqrt(3.0) / 2;
    EXPECT_EQ(neighbours_between(s, 0, nearest - 0.01, nearest + 0.01), 8);
    EXPECT_EQ(neighbours_between(s, 1, 2.86, 2.87), 6);
}

// The hexagonal cell has its b axis at 120 degrees to a, so neighbour counts also test distances
// in a skew cell.
TEST(StructureLoading, HexagonalMagnesiumKeepsTwelveNeighboursInASkewCell) {
    ScopedWorkFolder folder;
    const double a = 3.21, c = 5.21;
    std::ostringstream p1;
    // The stream writes six significant digits, so the lattice vectors are rounded; the 0.001
    // windows below absorb that.
    p1 << "Mg hcp\n1.0\n" << a << " 0 0\n" << -a / 2 << ' ' << a * std::sqrt(3.0) / 2 << " 0\n0 0 " << c
       << "\nMg\n2\nDirect\n0.333333333 0.666666667 0.25 Mg\n0.666666667 0.333333333 0.75 Mg\n";
    // 2 atoms in 3 * 3 * 2 = 18 cells gives 36.
    Built built = build(p1.str(), "3x3x2", 1.0, "Mg");
    const Structure& s = built.structure();
    ASSERT_EQ(s.atom_count, 36);
    // The six atoms of the neighbouring planes sit at sqrt(a^2/3 + c^2/4), about 3.197, just below
    // a = 3.21; the last check finds nothing closer than the nearer of the two shells.
    const double out_of_plane = std::sqrt(a * a / 3 + c * c / 4);
    EXPECT_EQ(neighbours_between(s, 0, a - 0.001, a + 0.001), 6);
    EXPECT_EQ(neighbours_between(s, 0, out_of_plane - 0.001, out_of_plane + 0.001), 6);
    EXPECT_EQ(neighbours_between(s, 0, 0.1, std::min(a, out_of_plane) - 0.01), 0);
}

// With scale 2, the direct coordinate 0.5 in a cell of 4 becomes 0.5 * 4 * 2 = 4.0, and the basis
// becomes 8.
TEST(StructureLoading, ScaleAppliesToDirectAndCartesianFiles) {
    ScopedWorkFolder folder;
    Built direct = build("t\n1\n4 0 0\n0 4 0\n0 0 4\nFe\n1\nDirect\n0.5 0 0 Fe\n", "1x1x1", 2.0, "Fe");
    EXPECT_DOUBLE_EQ(direct.structure().supercell_atoms[0].x, 4.0);
    EXPECT_DOUBLE_EQ(direct.structure().basis.x, 8.0);
    EXPECT_DOUBLE_EQ(direct.structure().unit_cell_atoms[0].x, 0.5) << "unit cell keeps fractional coordinates";

    // The coordinate-mode word is matched without regard to case, for both spellings tried.
    for (const char* mode : {"direct", "DIRECT"}) {
        Built other_case = build(std::string("t\n1\n4 0 0\n0 4 0\n0 0 4\nFe\n1\n") + mode + "\n0.5 0 0 Fe\n", "1x1x1",
                                 2.0, "Fe");
        EXPECT_DOUBLE_EQ(other_case.structure().supercell_atoms[0].x, 4.0) << mode;
    }
    // In Cartesian mode the scale multiplies the coordinate itself: 0.5 * 2 = 1.0, with no cell
    // length involved.
    Built cartesian = build("t\n1\n4 0 0\n0 4 0\n0 0 4\nFe\n1\ncartesian\n0.5 0 0 Fe\n", "1x1x1", 2.0, "Fe");
    EXPECT_DOUBLE_EQ(cartesian.structure().supercell_atoms[0].x, 1.0);
}

// The folder name holds a dot, so the type must come from the file name's own extension. The CIF
// is upper case, and its two symmetry operations turn one Fe site into two atoms.
TEST(StructureLoading, TheKindOfFileFollowsTheExtensionOfTheFileNameNotOfItsFolders) {
    ScopedWorkFolder folder;
    std::filesystem::create_directories("v1.2/run");
    std::ofstream("v1.2/iron.CIF") << "data_fe\n_cell_length_a 2.87\n_cell_length_b 2.87\n_cell_length_c 2.87\n"
                                      "_cell_angle_alpha 90\n_cell_angle_beta 90\n_cell_angle_gamma 90\n"
                                      "loop_\n_symmetry_equiv_pos_as_xyz\nx,y,z\nx+1/2,y+1/2,z+1/2\n"
                                      "loop_\n_atom_site_label\n_atom_site_fract_x\n_atom_site_fract_y\n"
                                      "_atom_site_fract_z\nFe 0 0 0\n";
    std::ofstream("v1.2/pair.of.atoms.xyz") << "2\n\nFe 0 0 0\nFe 2.5 0 0\n";
    std::filesystem::current_path("v1.2/run");  // the folder is left again with the test's
    const struct {
        const char* name;
        int atoms;
        const char* edge;
    } files[] = {{"../iron.CIF", 2, "Fe"}, {"./../pair.of.atoms.xyz", 2, "Fe"}, {"../../model.p1", 4, "Cu"}};
    for (const auto& file : files) {
        auto calc = calculation_with_p1(fcc_copper_p1, "1x1x1");
        // calculation_with_p1 writes model.p1 in the current folder. Moving it two levels up makes
        // the third case's relative path find it; each pass replaces the previous copy.
        std::filesystem::rename("model.p1", "../../model.p1");
        calc->spectrum_parameters[0].strings[SpectrumStringKey::Edge] = file.edge;
        calc->structure_parameters[0].strings[StructureStringKey::File_with_structure] = file.name;
        CaptureStdout capture;
        EXPECT_EQ(exit_code_of([&] { build_geometry(*calc, ""); }), -1) << file.name << capture.text();
        // unit_cell_count counts atoms after symmetry expansion: 2 for the CIF, 2 for the xyz
        // pair, 4 for fcc copper.
        EXPECT_EQ(calc->structures[0].unit_cell_count, file.atoms) << file.name;
    }
}

// The lines end with CRLF, and words after the label are ignored. Blank and whitespace-only lines
// are skipped, and the word velocities is the first line that ends the list, so the atom after it
// is never read.
TEST(StructureLoading, AtomListEndsAtTheFirstLineThatIsNoAtom) {
    ScopedWorkFolder folder;
    // Blank lines inside the list do not end it.
    Built built = build("t\n1\r\n4 0 0\r\n0 4 0\r\n0 0 4\r\nFe O\r\n1 2\r\nCartesian\r\n0 0 0 Fe extra words\r\n"
                        "1 1 1 O\r\n\r\n \t\r\n2 2 2 O\r\nvelocities\r\n3 3 3 O\r\n",
                        "1x1x1", 1.0, "Fe");
    ASSERT_EQ(built.code, -1) << built.output;
    // The counts line gives 1 + 2 = 3, matching the three atoms read, so no warning is printed.
    EXPECT_EQ(built.structure().unit_cell_count, 3);
    // Index 2 is the O at 2 2 2 that follows the blank lines.
    EXPECT_EQ(built.structure().supercell_atoms[2].x, 2.0);
    EXPECT_EQ(built.output.find("WARNING"), std::string::npos) << built.output;
}

TEST(StructureLoading, AtomsShortOfTheCountsLineEndTheRunAtTheLineThatEndedThem) {
    ScopedWorkFolder folder;
    const std::string head = "t\n1\n10 0 0\n0 10 0\n0 0 10\nFe O\n";
    const std::string atoms = "0 0 0 Fe\n1 0 0 Fe\n\n0 5 0 O\n";
    const struct {
        std::string counts;
        std::string tail;
        int code;
        std::string message;
    } cases[] = {
        {"2 3", "1 5 0\n2 5 0 O\n", 4,
         "ERROR: STRUCTURE FILE model.p1 HOLDS 3 ATOMS WHERE ITS COUNTS LINE GIVES 5: LINE 13 IS NO ATOM LINE (x y z "
         "label)!\n"},
        {"2 3", "\n", 4, "ERROR: STRUCTURE FILE model.p1 HOLDS 3 ATOMS WHERE ITS COUNTS LINE GIVES 5: THE FILE ENDS AFTER LINE 13!\n"},
        {"2 0", "", -1, "WARNING: STRUCTURE FILE model.p1 HOLDS 3 ATOMS WHERE ITS COUNTS LINE GIVES 2: all 3 are used\n"},
        {"2 1", "end\n4 4 4 O\n", -1, ""},
        {"Fe O", "", -1, ""},  // no counts line to check against
        {"2 -1", "", -1, ""},
    };
    for (const auto& c : cases) {
        Built built = build(head + c.counts + "\nCartesian\n" + atoms + c.tail, "1x1x1", 1.0, "Fe");
        EXPECT_EQ(built.code, c.code) << c.counts << c.tail;
        if (c.message.empty()) {
            EXPECT_EQ(built.output.find("WARNING"), std::string::npos) << built.output;
        } else {
            EXPECT_TRUE(built.output.starts_with(c.message)) << built.output;
        }
    }
}

// A 5000-character title, 3000 trailing spaces and a 4000-character trailing word must not split
// lines or shift the fields that follow.
TEST(StructureLoading, LinesOfThousandsOfCharactersAreReadWhole) {
    ScopedWorkFolder folder;
    Built built = build(std::string(5000, 't') + "\n1\n4 0 0\n0 4 0\n0 0 4 " + std::string(3000, ' ') + "\nFe O\n1 1\n"
                            "Cartesian\n0 0 0 Fe " + std::string(4000, 'x') + "\n1 1 1 O\n",
                        "1x1x1", 1.0, "Fe");
    ASSERT_EQ(built.code, -1) << built.output;
    EXPECT_EQ(built.structure().unit_cell_count, 2);
    EXPECT_EQ(built.structure().supercell_atoms[1].label, "O");
}

TEST(StructureLoading, SpeciesCountsReduceToAFormula) {
    ScopedWorkFolder folder;
    std::string p1 = "t\n1\n10 0 0\n0 10 0\n0 0 10\nFe O\n4 6\nCartesian\n";
    // i % 2 + 1 alternates the labels Fe1, Fe2, Fe1, Fe2, so there are two atoms of each, beside
    // six O.
    for (int i = 0; i < 4; ++i) p1 += std::to_string(i) + " 0 0 Fe" + std::to_string(i % 2 + 1) + "\n";
    for (int i = 0; i < 6; ++i) p1 += std::to_string(i) + " 5 0 O\n";
    Built by_label = build(p1, "1x1x1", 1.0, "O");
    // Counts 2, 2, 6 are divided by their common factor 2 to give 1, 1, 3.
    EXPECT_EQ(by_label.structure().species_labels, (std::vector<std::string>{"Fe1", "Fe2", "O"}));
    EXPECT_EQ(by_label.structure().species_counts, (std::vector<std::int32_t>{1, 1, 3}));

    auto calc = calculation_with_p1(p1, "1x1x1");
    calc->spectrum_parameters[0].strings[SpectrumStringKey::Edge] = "O";
    // With labels reduced to element names, Fe1 and Fe2 merge into Fe: counts 4 and 6 reduce to 2
    // and 3.
    calc->structure_parameters[0].bools[StructureBoolKey::labels_to_element_name] = true;
    CaptureStdout capture;
    // Called without exit_code_of, so an ended run escapes as a ProcessEnd and fails the test.
    build_geometry(*calc, "");
    EXPECT_EQ(calc->structures[0].species_labels, (std::vector<std::string>{"Fe", "O"}));
    EXPECT_EQ(calc->structures[0].species_counts, (std::vector<std::int32_t>{2, 3}));
}

// Each case pairs an input with the exit code and the text it must print: 4 for file content, 1
// for the supercell, 5 for an unknown element label.
TEST(StructureLoading, BadFilesEndTheRunWithAClearError) {
    ScopedWorkFolder folder;
    const struct {
        const char* p1;
        const char* supercell;
        bool to_element;
        int code;
        const char* message;
    } cases[] = {
        {"t\n1\n4 0 0\n0 4 0\n0 0 4\nFe\n1\nDirect\n", "4x4x4", false, 4, "ERROR: NO ATOMS FOUND IN STRUCTURE FILE"},
        {"t\n1\n4 0 0\n0 4 0\n0 0 4\nFe\n1\nDirect  ", "1x1x1", false, 4, "ERROR: NO ATOMS FOUND IN STRUCTURE FILE"},
        {fcc_copper_p1, "0x2x2", false, 1, "ERROR: WRONG SUPERCELL SIZE 0x2x2!"},
        {fcc_copper_p1, "2x65536x2", false, 1, "ERROR: SUPERCELL 2x65536x2 HOLDS 1048576 ATOMS, MORE THAN THE LIMIT OF 50000!\n"},
        {fcc_copper_p1, "23x23x24", false, 1, "ERROR: SUPERCELL 23x23x24 HOLDS 50784 ATOMS, MORE THAN THE LIMIT OF 50000!\n"},
        {fcc_copper_p1, "99999999999", false, 1,
         "ERROR: SUPERCELL 99999999999 HOLDS 4e+33 ATOMS, MORE THAN THE LIMIT OF 50000!\n"},
        {fcc_copper_p1, "50001x0", false, 1, "ERROR: SUPERCELL 50001x0 ASKS FOR 50001 ATOMS, MORE THAN THE LIMIT OF 50000!\n"},
        {fcc_copper_p1, "49999x0", false, 1, "ERROR: SUPERCELL 49999x0 HOLDS 50784 ATOMS, MORE THAN THE LIMIT OF 50000!\n"},
        {"t\n1\n4 0 0\n0 4 0\n0 0 4\nQ\n1\nDirect\n0 0 0 Qq\n", "1x1x1", true, 5, "ERROR: UNIDENTIFIED ATOM LABEL!\n       the label \"Qq\" does not begin with the symbol of an element\n"},
        // Values that overflow where they are used: in the cell's length, or in a distance.
        {"t\n1\n1e308 0 0\n0 4 0\n0 0 4\nCu\n1\nDirect\n0 0 0 Cu\n", "1x1x1", false, 4,
         "ERROR: VALUE 1e+308 IN FILE model.p1 CANNOT BE USED!\n"},
        {"t\n1\n4 0 0\n0 4 0\n0 0 4\nCu\n2\nCartesian\n0 0 0 Cu\n0 -1e308 0 Cu\n", "1x1x1", false, 4,
         "ERROR: VALUE -1e+308 IN FILE model.p1 CANNOT BE USED!\n"},
        {"t\n1\n1e25 0 0\n0 4 0\n0 0 4\nCu\n1\nDirect\n1e10 0 0 Cu\n", "1x1x1", false, 4,
         "ERROR: SCALED VALUE 1e+35 FROM FILE model.p1 CANNOT BE USED!\n"},
    };
    // Supercell arithmetic: 2 * 65536 * 2 cells of 4 atoms is 1048576. 23 * 23 * 24 = 12696 cells
    // is 50784 atoms. A single number applies to all three axes, about 4e33 atoms. Target 50001 is
    // refused outright, but target 49999 is refused because the size chosen for it holds 50784
    // atoms.
    for (const auto& c : cases) {
        auto calc = calculation_with_p1(c.p1, c.supercell);
        calc->structure_parameters[0].bools[StructureBoolKey::labels_to_element_name] = c.to_element;
        CaptureStdout capture;
        // The supercell text labels a failure; the full console follows the message check.
        EXPECT_EQ(exit_code_of([&] { build_geometry(*calc, ""); }), c.code) << c.supercell;
        EXPECT_NE(capture.text().find(c.message), std::string::npos) << capture.text();
    }
    // Empty P1 text, then a file name that does not exist: the error quotes the system's reason.
    auto missing = calculation_with_p1("", "1x1x1");
    missing->structure_parameters[0].strings[StructureStringKey::File_with_structure] = "absent.p1";
    CaptureStdout capture;
    EXPECT_EQ(exit_code_of([&] { build_geometry(*missing, ""); }), 4);
    EXPECT_EQ(capture.text(), "ERROR: FILE WITH STRUCTURE CANNOT BE OPENED! (absent.p1: No such file or directory)\n");
}

TEST(StructureLoading, AtomsOnOneSiteAreNamedAndKept) {
    ScopedWorkFolder folder;
    // fcc copper has no coinciding atoms, so no shared-site warning may appear.
    Built plain = build(fcc_copper_p1, "1x1x1");
    EXPECT_EQ(plain.output.find("SHARE ONE SITE"), std::string::npos) << plain.output;

    // A line written twice, and a fractional 1 that is the 0 of the next cell.
    Built doubled = build("t\n1\n3.61 0 0\n0 3.61 0\n0 0 3.61\nCu\n6\nDirect\n0 0 0 Cu\n0.5 0.5 0 Cu\n0.5 0 0.5 Cu\n"
                          "0 0.5 0.5 Cu\n0.5 0.5 0 Cu\n1 0 0.999999 Cu\n",
                          "1x1x1");
    // Atoms are numbered from 1 in the warning. The sixth atom wraps from fractional 1 and
    // 0.999999 onto atom 1. The fifth repeats the second, which is the one more pair. All six
    // atoms are kept.
    ASSERT_EQ(doubled.code, -1) << doubled.output;
    EXPECT_NE(doubled.output.find("WARNING: ATOMS 1 (Cu) AND 6 (Cu) OF STRUCTURE FILE model.p1 SHARE ONE SITE, AND 1 "
                                  "MORE PAIRS: paths between them have no length\n"),
              std::string::npos)
        << doubled.output;
    EXPECT_EQ(doubled.structure().unit_cell_count, 6);

    // Cartesian files are not wrapped: 0 and the cell length are distinct positions there.
    Built cartesian = build("t\n1\n4 0 0\n0 4 0\n0 0 4\nFe\n3\nCartesian\n0 0 0 Fe\n4 0 0 Fe\n1 1 1 Fe\n", "1x1x1",
                            1.0, "Fe");
    EXPECT_EQ(cartesian.output.find("SHARE ONE SITE"), std::string::npos) << cartesian.output;
}

TEST(Supercell, SizesBelowOneThatTurnIntoTargetsAreNamed) {
    ScopedWorkFolder folder;
    // 0x0x0 falls back to the unit cell with a warning, leaving 4 atoms.
    Built none = build(fcc_copper_p1, "0x0x0");
    ASSERT_EQ(none.code, -1) << none.output;
    EXPECT_NE(none.output.find("WARNING: SUPERCELL 0x0x0 ASKS FOR NO ATOMS: THE UNIT CELL IS USED ALONE (1 x 1 x 1)\n"),
              std::string::npos)
        << none.output;
    EXPECT_EQ(none.structure().atom_count, 4);
    // A size below 1 on only some axes turns the first number into an atom target, and the warning
    // says so.
    Built partial = build(fcc_copper_p1, "4x4x0");
    EXPECT_NE(partial.output.find("WARNING: SUPERCELL 4x4x0 HAS A SIZE BELOW 1: IT IS READ AS A TARGET OF 4 ATOMS\n"),
              std::string::npos)
        << partial.output;
    // The documented target forms say nothing.
    for (const char* quiet : {"32x0x0", "32", "2x2x2"}) {
        Built built = build(fcc_copper_p1, quiet);
        EXPECT_EQ(built.output.find("WARNING"), std::string::npos) << quiet << "\n" << built.output;
    }
}

// Parses supercell texts alone, with no file or build; structure.parameters points into calc,
// which must outlive the loop.
TEST(Supercell, SizeTextsParseAsSizesOrTargets) {
    auto calc = std::make_unique<Calculation>();
    set_parameter_defaults(*calc);
    Structure structure;
    structure.parameters = &calc->structure_parameters[0];
    const std::pair<const char*, std::array<std::int32_t, 3>> cases[] = {
        {"4x4x4", {4, 4, 4}}, {"2x3x1", {2, 3, 1}}, {"6x2", {6, 2, 2}}, {"500", {500, 500, 500}},
        {"500x0", {500, 0, 0}}, {"500x0x0", {500, 0, 0}}, {" 3x 2xq", {3, 2, 0}},
    };
    for (const auto& [text, expected] : cases) {
        structure.parameters->strings[StructureStringKey::Supercell] = text;
        parse_supercell_spec(structure);
        EXPECT_EQ(structure.supercell_size, expected) << text;
    }
}

// A target stops growth once cells * 10 reach it. For target 100 on a cubic cell: 1,1,1 then
// 2,1,1, 2,2,1 and 2,2,2 (80 atoms); the tie then goes to a, giving 3,2,2 with 120 atoms.
TEST(Supercell, TargetCountGrowsTheShortestSideAWinningTies) {
    auto calc = std::make_unique<Calculation>();
    set_parameter_defaults(*calc);
    Structure structure;
    structure.parameters = &calc->structure_parameters[0];
    structure.unit_cell_count = 10;
    atom_set(structure.basis, "basis", 1.0, 1.0, 1.0);
    structure.supercell_size = {100, 0, 0};
    EXPECT_EQ(choose_supercell_size(structure), (std::array<std::int32_t, 3>{3, 2, 2}));
    structure.supercell_size = {10, 0, 0};
    // Target 10 is met by a single cell of 10 atoms.
    EXPECT_EQ(choose_supercell_size(structure), (std::array<std::int32_t, 3>{1, 1, 1}));
    atom_set(structure.basis, "basis", 4.0, 1.0, 2.0);
    structure.supercell_size = {80, 0, 0};
    // Sides 4, 1, 2 grow the short axes until all are 4 long, at 1, 4, 2 cells: 8 cells * 10 = 80
    // atoms.
    EXPECT_EQ(choose_supercell_size(structure), (std::array<std::int32_t, 3>{1, 4, 2}));
}

TEST(Supercell, AtomsAreNumberedCellByCellWithTheirTranslations) {
    ScopedWorkFolder folder;
    Built built = build(fcc_copper_p1, "1x2x3");
    const Structure& s = built.structure();
    // Atom m belongs to cell ((ia*nb + ib)*nc + ic) and is unit-cell atom m mod 4.
    const int m = ((0 * 2 + 1) * 3 + 2) * 4 + 1;
    EXPECT_DOUBLE_EQ(s.cell_translations[m].y, 3.61);
    EXPECT_DOUBLE_EQ(s.cell_translations[m].z, 7.22);
    // Unit-cell atom 1 of the fixture sits at 1.805, 1.805, 0; the translation adds to y and z
    // only.
    EXPECT_DOUBLE_EQ(s.supercell_atoms[m].x, 1.805);
    EXPECT_DOUBLE_EQ(s.supercell_atoms[m].y, 3.61 + 1.805);
    EXPECT_DOUBLE_EQ(s.supercell_atoms[m].z, 7.22);
}

namespace {

// Builds 4x4x4 fcc copper (256 atoms) with a doping rule and level. The four seed integers are
// stored before seed_random_generator runs, and seeding comes before the build, so the doping
// draws come from that seed.
Built build_doped(double level, const std::array<std::int32_t, 4>& seed, const std::string& doping = "Cu>Ni") {
    Built built{calculation_with_p1(fcc_copper_p1, "4x4x4"), "", -1};
    Calculation& calc = *built.calc;
    calc.structure_parameters[0].strings[StructureStringKey::Doping] = doping;
    calc.structure_parameters[0].doubles[StructureDoubleKey::Doping_level] = level;
    for (int i = 0; i < 4; ++i) calc.parameters.ints[IntKey::MT_seed_first + i] = seed[i];
    seed_random_generator(calc);
    CaptureStdout capture;
    built.code = exit_code_of([&] { build_geometry(calc, ""); });
    built.output = capture.text();
    return built;
}

// Indices of supercell atoms labelled Ni, in increasing order, so two doped builds compare as
// sets.
std::set<int> doped_atoms(const Structure& s) {
    std::set<int> doped;
    for (int i = 0; i < s.atom_count; ++i) {
        if (s.supercell_atoms[i].label == "Ni") doped.insert(i);
    }
    return doped;
}

}  // namespace

TEST(Doping, CountFollowsTheLevelWithAtLeastOneAndOneLeft) {
    ScopedWorkFolder folder;
    const std::array<std::int32_t, 4> seed{291, 564, 837, 1110};
    // 0.25 * 256 = 64. 0.001 * 256 rounds below 1 but at least one atom is doped. 1.0 would take
    // all 256, but one Cu is kept, giving 255.
    const std::pair<double, std::size_t> cases[] = {{0.25, 64}, {0.001, 1}, {1.0, 255}};
    for (const auto& [level, expected] : cases) {
        Built built = build_doped(level, seed);
        EXPECT_EQ(doped_atoms(built.structure()).size(), expected) << level;
        // The report line is indented 25 spaces and followed by the dashed rule.
        EXPECT_NE(built.output.find("                         " + std::to_string(expected) +
                                    " Cu will be replaced with Ni\n-----"),
                  std::string::npos);
    }
    Built built = build_doped(0.5, seed);
    EXPECT_EQ(built.structure().species_labels, (std::vector<std::string>{"Cu", "Ni"}));
    EXPECT_EQ(built.structure().unit_cell_atoms[0].label, "Cu") << "the unit cell is not doped";

    // A rule naming an element absent from the structure reports a count of -1.
    Built none = build_doped(0.5, seed, "Zn>Ni");
    EXPECT_NE(none.output.find("                         -1 Zn will be replaced with Ni\n"), std::string::npos);
    // A negative level turns doping off: no report line at all.
    Built off = build_doped(-1.0, seed);
    EXPECT_EQ(off.output.find("replaced"), std::string::npos);
}

TEST(Doping, TheSeedReproducesTheDopedSitesAndDopingDrawsFirst) {
    ScopedWorkFolder folder;
    const std::array<std::int32_t, 4> seed{291, 564, 837, 1110};
    Built first = build_doped(0.1, seed);
    Built again = build_doped(0.1, seed);
    Built other = build_doped(0.1, {1, 2, 3, 4});
    EXPECT_EQ(doped_atoms(first.structure()), doped_atoms(again.structure()));
    EXPECT_NE(doped_atoms(first.structure()), doped_atoms(other.structure()));

    Built single = build_doped(0.001, seed);
    // With one site to dope, the first uniform draw picks index floor(0.2485689... * 256) = 63.
    const int expected_site = static_cast<int>(0.2485689006280154 * 256);
    EXPECT_EQ(doped_atoms(single.structure()), (std::set<int>{expected_site}));
    // The next draw must be the seed's second value, so doping used one draw and nothing in the
    // build drew before it.
    EXPECT_EQ(uniform_random(*single.calc), 955945823.0 / 4294967296.0) << "one draw was used";
}

TEST(PeriodicImages, WorkingListHoldsAllImagesInTheirOrder) {
    ScopedWorkFolder folder;
    Built built = build(fcc_copper_p1, "1x1x1");
    const Structure& s = built.structure();
    // 1x1x1 fcc: 4 supercell atoms followed by 26 images each.
    ASSERT_EQ(s.working_count, 27 * 4);
    const auto images = make_periodic_images(s.faces, s.supercell_atoms[2]);
    for (int r = 0; r < image_count; ++r) {
        // The 4 atoms come first, then each atom's 26 images in turn, so atom 2's images start at
        // 4 + 26 * 2 = 56. working_source maps each entry back to its atom.
        const Atom& entry = s.working_atoms[4 + 26 * 2 + r];
        EXPECT_EQ(s.working_source[4 + 26 * 2 + r], 2);
        EXPECT_EQ(entry.x, images[r].x);
        EXPECT_EQ(entry.label, "Cu");
    }
    // The images of the origin are the 26 points with coordinates in {-S, 0, S}, not all zero.
    std::set<std::tuple<long, long, long>> points;
    for (const Atom& image : make_periodic_images(s.faces, {"Cu", 0, 0, 0})) {
        points.insert({std::lround(image.x / 3.61), std::lround(image.y / 3.61), std::lround(image.z / 3.61)});
    }
    // Rounding to multiples of 3.61 maps each image of the origin onto one grid point.
    EXPECT_EQ(points.size(), 26u);
    EXPECT_EQ(points.count({0, 0, 0}), 0u);
    const auto first = make_periodic_images(s.faces, {"", 0, 0, 0});
    // The order is the 6 single-face shifts, then 12 double shifts, then 8 triple shifts, so the
    // triples begin at 6 + 12 = 18.
    EXPECT_NEAR(first[0].z, -3.61, 1e-12) << "the first image crosses face 0, along -c";
    EXPECT_NEAR(first[18].x, -3.61, 1e-12);  // first triple shift: faces 2, 1, 0
    EXPECT_NEAR(first[18].y, -3.61, 1e-12);
}

TEST(PeriodicImages, SelectionKeepsImagesWithinTheCutoff) {
    ScopedWorkFolder folder;
    // 2x2x2 fcc: supercell side 7.22; a cutoff of 3.0 keeps only images within that distance of
    // the cell.
    Built built = build(fcc_copper_p1, "2x2x2");
    const Structure& s = built.structure();
    std::vector<Atom> kept;
    // The atom at the centre has every image at least 3.61 beyond the cell, so none is within 3.0.
    EXPECT_EQ(select_images_inside_cell(s.faces, make_periodic_images(s.faces, {"", 3.61, 3.61, 3.61}), kept, 3.0), 0);
    const auto corner = make_periodic_images(s.faces, {"", 0, 0, 0});
    // The corner atom's 7 images with shifts of 0 or +7.22 on each axis, not all zero, land on the
    // cell's other corners; any negative shift leaves the cell.
    EXPECT_EQ(select_images_inside_cell(s.faces, corner, kept, 3.0), 7);
    for (const Atom& image : kept) {
        EXPECT_GE(image.x, -1e-9);
        EXPECT_GE(image.y, -1e-9);
    }

    // Point 1,1,0 lies on face 3, and point 1,1,1 lies 7.22 - 1 = 6.22 from face 0.
    EXPECT_EQ(signed_distance_to_face(s.faces[3], {"", 1, 1, 0}, s.faces[3].direction), 0.0);
    EXPECT_NEAR(signed_distance_to_face(s.faces[0], {"", 1, 1, 1}, s.faces[0].direction), 6.22, 1e-12);
}

// Oblique axes, and atoms outside the cell, put images within the cutoff of an atom farther than the
// cutoff from a face along the axis: the selection keeps every one the full list has within it.
TEST(PeriodicImages, SelectionKeepsEveryImageWithinTheCutoffOfSomeAtom) {
    ScopedWorkFolder folder;
    const struct {
        const char* p1;
        const char* supercell;
        int pairs;  // of the full list, when known
    } cases[] = {
        {simple_hexagonal_p1, "4x4x4", 64 * 26},
        {"triclinic\n1\n4 0 0\n2.4 3.2 0\n-1.9 1.6 3.4\nCu\n2\nDirect\n0 0 0 Cu\n0.4 0.3 0.6 Cu\n", "3x3x3", -1},
        {"outside\n1\n2.5 0 0\n0 2.5 0\n0 0 2.5\nCu\n2\nDirect\n-0.4 0.2 1.2 Cu\n0.5 0.5 0.5 Cu\n", "3x3x3", -1},
    };
    // Each structure is counted twice: once over the full 27-fold list, then after images are
    // selected for a 5.7 reach. The selected list must be shorter yet keep every pair within 5.7.
    // Cases with pairs -1 have no known count, and only the two counts are compared.
    for (const auto& c : cases) {
        Built built = build(c.p1, c.supercell);
        ASSERT_EQ(built.code, -1) << built.output;
        EXPECT_EQ(built.output.find("WARNING"), std::string::npos) << built.output;
        Structure& s = built.structure();
        built.calc->spectrum_parameters[0].doubles[SpectrumDoubleKey::R_max_for_FEFF] = 5.7;
        const int full = pairs_within(s, 5.7);
        if (c.pairs > 0) {
            EXPECT_EQ(full, c.pairs);
        }
        build_periodic_images(s, true);
        EXPECT_LT(s.working_count, 27 * s.atom_count) << c.p1;
        EXPECT_EQ(pairs_within(s, 5.7), full) << c.p1;
    }
}

TEST(PeriodicImages, WithoutPeriodicBoundariesTheWorkingListIsTheSupercell) {
    ScopedWorkFolder folder;
    // Turning periodic boundaries off leaves the 2 * 4 = 8 supercell atoms as the whole working
    // list.
    auto calc = calculation_with_p1(fcc_copper_p1, "2x1x1");
    calc->structure_parameters[0].bools[StructureBoolKey::pbc] = false;
    CaptureStdout capture;
    build_geometry(*calc, "");
    Structure& s = calc->structures[0];
    EXPECT_EQ(s.working_count, 8);
    // Rebuilding images without periodic boundaries leaves the same list, each entry its own
    // source.
    build_periodic_images(s, true);
    EXPECT_EQ(s.working_count, 8);
    EXPECT_EQ(s.working_source[7], 7);
}

TEST(PeriodicImages, RescalingStretchesTheSupercellAndSelectsImages) {
    ScopedWorkFolder folder;
    Built built = build(fcc_copper_p1, "2x2x2");
    Structure& s = built.structure();
    // Rescaling a from 3.61 to 3.7 gives side 2 * 3.7 = 7.4 and moves 1.805 to 1.805 * 3.7 / 3.61
    // = 1.85. The working list is then reselected: more than the 32 atoms, fewer than all 27
    // copies.
    rescale_structure(s, {"", 3.7, 3.61, 3.61}, {"", 3.61, 3.61, 3.61});
    EXPECT_DOUBLE_EQ(s.supercell_lengths[0], 7.4);
    EXPECT_DOUBLE_EQ(s.supercell_atoms[1].x, 1.85);
    EXPECT_LT(s.working_count, 27 * 32);
    EXPECT_GT(s.working_count, 32);
}

// A restart loaded in a fresh run rescales from lengths that were never set.
TEST(PeriodicImages, RescalingFromAnUnsetOrUnchangedLengthKeepsThatAxis) {
    ScopedWorkFolder folder;
    Built built = build(fcc_copper_p1, "2x2x2");
    Structure& s = built.structure();
    const Atom before = s.supercell_atoms[1];
    // Old lengths of 0 and -1 count as unset, and z does not change, so no axis is stretched: the
    // side stays 7.22 and the atom stays put.
    rescale_structure(s, {"", 3.7, 3.61, 3.61}, {"", 0.0, -1.0, 3.61});
    EXPECT_EQ(s.supercell_lengths[0], 7.22);
    EXPECT_EQ(s.supercell_atoms[1].x, before.x);
    EXPECT_EQ(s.supercell_atoms[1].y, before.y);
    EXPECT_EQ(s.supercell_atoms[1].z, before.z);
}
