/*
 * Runs build_geometry through run_geometry, which sets the flag for a command-line file, captures
 * standard output and records the exit code. The tests read -1 as a run that went on without
 * exiting. Most tests write a P1 structure through calculation_with_p1 and sometimes a geometry
 * file. They then check the announcements, the warning after the final dashed line, the atoms and
 * species stored in calc->structures, and the exit codes. copper_cluster supplies a 13-atom
 * cluster whose twelve outer atoms all lie 2.5527 from its centre.
 */
#include "structure/atom_io.hpp"
#include "structure/geometry.hpp"
#include "structure/structure.hpp"
#include "structure_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace {

// Cuboctahedral 13-atom copper cluster: a centre and its 12 nearest neighbours in fcc (a = 3.61).
std::string copper_cluster(const std::string& centre_label = "Cu") {
    std::ostringstream xyz;
    xyz << "13\nwritten by hand\n";
    // Half the lattice constant, 1.805: the twelve points (±h,±h,0), (±h,0,±h) and (0,±h,±h) lie
    // h·√2 = 2.5527 from the origin.
    const double h = 3.61 / 2;
    // Only the centre atom takes centre_label, so a caller can give the middle atom alone a
    // different label.
    xyz << centre_label << " 0 0 0\n";
    for (int sa : {-1, 1}) {
        for (int sb : {-1, 1}) {
            // The first pass has sa = sb = -1, so atom 1 is written at x = -1.805, which a later
            // test checks.
            xyz << "Cu " << sa * h << ' ' << sb * h << " 0\n";
            xyz << "Cu " << sa * h << " 0 " << sb * h << '\n';
            xyz << "Cu 0 " << sa * h << ' ' << sb * h << '\n';
        }
    }
    return xyz.str();
}

struct GeometryRun {
    int code;
    std::string output;
};

GeometryRun run_geometry(Calculation& calc, const std::string& extra) {
    // An empty extra string stands for no file on the command line.
    calc.flags.has_extra_argument = !extra.empty();
    CaptureStdout capture;
    const int code = exit_code_of([&] { build_geometry(calc, extra); });
    return {code, capture.text()};
}

}  // namespace

TEST(Geometry, EveryStructureIsLoadedAndAnnouncedInOrder) {
    ScopedWorkFolder folder;
    auto calc = calculation_with_p1(fcc_copper_p1, "1x1x1");
    // Structures 1 and 2 copy structure 0's parameters, so all three read the same P1 file.
    calc->parameters.ints[IntKey::Number_of_structures] = 3;
    for (int i = 1; i < 3; ++i) calc->structure_parameters[i] = calc->structure_parameters[0];
    calc->parameters.ints[IntKey::Number_of_spectra] = 2;
    calc->spectrum_parameters[1].doubles[SpectrumDoubleKey::R_max] = 7.5;
    calc->spectrum_parameters[1].strings[SpectrumStringKey::Edge] = "Cu";
    const GeometryRun run = run_geometry(*calc, "");
    ASSERT_EQ(run.code, -1);
    const auto first = run.output.find("STRUCTURE # 0\n");
    const auto second = run.output.find("STRUCTURE # 1\n");
    const auto third = run.output.find("STRUCTURE # 2\n");
    // npos is the largest size_t, so the strict ordering together with third being found means all
    // three headers appear, in order.
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_NE(third, std::string::npos);
    // Structure 2 is expected to take its margin from spectrum 1's R_max of 7.5 and to point back
    // to the calculation.
    EXPECT_EQ(calc->structures[2].margin, 7.5);
    EXPECT_EQ(calc->structures[2].owner, calc.get());
    // Without setcenter no centre atom is chosen.
    EXPECT_EQ(calc->centre_atom_index, -1);
}

TEST(Geometry, ClusterFromTheCommandLineIsUsedUnchanged) {
    ScopedWorkFolder folder;
    // With pbc off and a cluster given, the junk P1 text must never be parsed.
    auto calc = calculation_with_p1("not read", "1x1x1");
    calc->structure_parameters[0].bools[StructureBoolKey::pbc] = false;
    // A scale of 2 is set so that x staying at -1.805 and the basis staying at 1 show that it is
    // not applied.
    calc->structure_parameters[0].doubles[StructureDoubleKey::Scale_coordinates_by] = 2.0;
    std::ofstream("cluster.xyz") << copper_cluster();
    const GeometryRun run = run_geometry(*calc, "cluster.xyz");
    ASSERT_EQ(run.code, -1) << run.output;
    EXPECT_EQ(run.output,
              "              Initial geometry is found and will be used.\n"
              "              Number of atoms = 13\n");
    const Structure& s = calc->structures[0];
    EXPECT_EQ(s.working_count, 13);
    EXPECT_DOUBLE_EQ(s.supercell_atoms[1].x, -1.805) << "no scaling and no centring";
    EXPECT_EQ(s.basis.x, 1.0);
    int neighbours = 0;
    // The tolerance of 0.001 accepts 1.805·√2 ≈ 2.55266, so all twelve outer atoms count as
    // neighbours of the centre.
    for (int j = 1; j < 13; ++j) neighbours += std::abs(atom_distance(s.working_atoms[j], s.working_atoms[0]) - 2.5527) < 0.001;
    EXPECT_EQ(neighbours, 12);
}

TEST(Geometry, SetCentreMarksTheCentralAbsorber) {
    ScopedWorkFolder folder;
    auto calc = calculation_with_p1("", "1x1x1");
    calc->structure_parameters[0].bools[StructureBoolKey::pbc] = false;
    // The edge label Cu0 appears nowhere in the file; setcenter must give it to the central copper
    // atom.
    calc->spectrum_parameters[0].strings[SpectrumStringKey::Edge] = "Cu0";
    calc->flags.setcenter = true;
    std::ofstream("cluster.xyz") << copper_cluster("Cu");
    const GeometryRun run = run_geometry(*calc, "cluster.xyz");
    ASSERT_EQ(run.code, -1);
    EXPECT_EQ(calc->structures[0].supercell_atoms[0].label, "Cu0");
    EXPECT_EQ(calc->structures[0].supercell_atoms[1].label, "Cu");
    EXPECT_NE(run.output.find("              Absorbing atom:\nCu0 0 0 0\n"), std::string::npos);
    // Species are grouped by element, so the relabelled absorber is still copper.
    EXPECT_EQ(calc->structures[0].species_labels, std::vector<std::string>{"Cu0"});
    EXPECT_EQ(find_species_of_label(calc->structures[0], "Cu"), 0);

    // The same calculation is reused with an element absent from the cluster, which must end with
    // code 1.
    calc->spectrum_parameters[0].strings[SpectrumStringKey::Edge] = "Zn";
    const GeometryRun none = run_geometry(*calc, "cluster.xyz");
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.output.find("ERROR: no absorbing atoms!\n"), std::string::npos);
}

TEST(Geometry, SetCentreFindsTheNearestAbsorberHoweverFarTheAtomsLie) {
    ScopedWorkFolder folder;
    auto calc = calculation_with_p1("", "1x1x1");
    calc->structure_parameters[0].bools[StructureBoolKey::pbc] = false;
    calc->spectrum_parameters[0].strings[SpectrumStringKey::Edge] = "Cu0";
    calc->flags.setcenter = true;
    // The centre lies about 3.3e11 from every copper atom; the one at x = 2 is nearest.
    std::ofstream("cluster.xyz") << "4\nfar flung atoms\nCu 0 0 0\nCu 2 0 0\nO 1 0 0\nCu 1e12 0 0\n";
    // The two near copper atoms differ by 2 in about 3.3e11, a relative gap near 6e-12, which
    // double precision still resolves since its epsilon is about 2.2e-16.
    const GeometryRun run = run_geometry(*calc, "cluster.xyz");
    ASSERT_EQ(run.code, -1) << run.output;
    EXPECT_EQ(calc->structures[0].supercell_atoms[1].label, "Cu0");
    EXPECT_EQ(calc->structures[0].supercell_atoms[0].label, "Cu");
}

TEST(Geometry, ClusterSpeciesGroupByElementUnderTheFirstLabel) {
    ScopedWorkFolder folder;
    auto calc = calculation_with_p1("", "1x1x1");
    calc->structure_parameters[0].bools[StructureBoolKey::pbc] = false;
    calc->spectrum_parameters[0].strings[SpectrumStringKey::Edge] = "O1";
    // O2 shares O1's element, so it joins species 0, which keeps the first label seen.
    std::ofstream("water.xyz") << "6\ntwo water molecules\nO1 0 0 0\nH 0.96 0 0\nH -0.24 0.93 0\nO2 3 0 0\nH 3.96 0 0\nH 2.76 0.93 0\n";
    ASSERT_EQ(run_geometry(*calc, "water.xyz").code, -1);
    const Structure& s = calc->structures[0];
    EXPECT_EQ(s.species_labels, (std::vector<std::string>{"O1", "H"}));
    EXPECT_EQ(s.species_counts, (std::vector<std::int32_t>{1, 2}));
    // Lookup goes by element, so an unseen label of a known element still finds its species, while
    // an unknown one gives -1.
    EXPECT_EQ(find_species_of_label(s, "O2"), 0);
    EXPECT_EQ(find_species_of_label(s, "Qq"), -1);
}

// The working list reaches one supercell beyond each face. fcc copper needs neighbours two cells away
// within 6 angstrom but none within 4; simple hexagonal needs them two cells away along a and b only.
TEST(Geometry, ASupercellTooSmallForTheCutoffNamesTheSmallestThatHoldsEveryShell) {
    ScopedWorkFolder folder;
    // Pair counts follow the shells. fcc copper has 12, 6, 24, 12 and 24 neighbours up to 6
    // angstrom, 78 per atom, and 18 up to 4 angstrom. Simple hexagonal has 26 per atom within 5.7,
    // of which the 1x1x1 and 2x1x1 working lists hold only 22 and 24.
    const struct {
        const char* p1;
        const char* supercell;
        double r_max;
        const char* smallest;  // named by the warning, or none
        int pairs;             // pairs of the full working list within r_max
    } cases[] = {
        {fcc_copper_p1, "1x1x1", 6.0, "2x2x2", 264},  // 312 in the crystal
        {fcc_copper_p1, "2x2x2", 6.0, nullptr, 32 * 78},
        {fcc_copper_p1, "1x1x1", 4.0, nullptr, 4 * 18},
        {simple_hexagonal_p1, "1x1x1", 5.7, "2x2x1", 22},
        {simple_hexagonal_p1, "2x1x1", 5.7, "2x2x1", 2 * 24},
        {simple_hexagonal_p1, "2x2x1", 5.7, nullptr, 4 * 26},
    };
    for (const auto& c : cases) {
        auto calc = calculation_with_p1(c.p1, c.supercell);
        calc->spectrum_parameters[0].doubles[SpectrumDoubleKey::R_max_for_FEFF] = c.r_max;
        const GeometryRun run = run_geometry(*calc, "");
        ASSERT_EQ(run.code, -1) << run.output;
        // R_max of 6 is expected printed as "6", with no decimals.
        const std::string warning = c.smallest == nullptr
                                        ? "-\n"
                                        : "-\nWARNING: SUPERCELL " + std::string(c.supercell) +
                                              " OF STRUCTURE 0 HOLDS ONLY PART OF THE NEIGHBOURS WITHIN R_max_for_FEFF = " +
                                              (c.r_max == 6.0 ? "6" : "5.7") +
                                              " A: SHELLS AND PATH DEGENERACIES COME OUT TOO SMALL. THE SMALLEST "
                                              "SUPERCELL THAT HOLDS THEM ALL IS " + c.smallest + "!\n";
        // rfind("-----") + 4 lands on the last dash of the final dashed line, so the expected text
        // starts "-\n" and nothing but the warning may follow it.
        EXPECT_EQ(run.output.substr(run.output.rfind("-----") + 4), warning) << c.supercell;
        EXPECT_EQ(pairs_within(calc->structures[0], c.r_max), c.pairs) << c.supercell;
    }
}

TEST(Geometry, InitialGeometryReplacesTheSupercellPositions) {
    ScopedWorkFolder folder;
    auto calc = calculation_with_p1(fcc_copper_p1, "1x1x1");
    // Four atoms match the four-atom 1x1x1 fcc supercell; the second is relabelled Ni.
    std::ofstream("final.xyz") << "4\nthree header words\nCu 0.1 0 0\nNi 1.8 1.8 0\nCu 1.8 0 1.8\nCu 0 1.8 1.8\n";
    const GeometryRun run = run_geometry(*calc, "final.xyz");
    ASSERT_EQ(run.code, -1);
    const Structure& s = calc->structures[0];
    EXPECT_EQ(s.supercell_atoms[0].x, 0.1);
    EXPECT_EQ(s.supercell_atoms[1].label, "Ni");
    EXPECT_EQ(s.working_atoms[0].x, 0.1) << "images follow the new positions";
    // Labels in the geometry file change the atoms but not the species list, so Ni finds no
    // species.
    EXPECT_EQ(s.species_labels, std::vector<std::string>{"Cu"}) << "species stay those of the structure file";
    EXPECT_EQ(find_species_of_label(s, "Ni"), -1);
}

TEST(Geometry, InitialGeometryCommentLineIsReadWholeWhateverItHolds) {
    ScopedWorkFolder folder;
    const std::string atoms = "Cu 0.1 0 0\nCu 1.8 1.8 0\nCu 1.8 0 1.8\nCu 0 1.8 1.8\n";
    // The comment lines are empty, CRLF-ended, a marker without an image count, or shaped like an
    // atom line; the count line may also carry a trailing space. Each comment line must be skipped
    // whole.
    for (const std::string head : {"4\n\n", "4\r\ntwo words\r\n", "4\n#First 4 lines - real atoms\n",
                                   "4 \nCu 9 9 9 in a comment\n"}) {
        // Each header is tried with periodic boundaries on and off.
        for (const bool pbc : {true, false}) {
            auto calc = calculation_with_p1(fcc_copper_p1, "1x1x1");
            calc->structure_parameters[0].bools[StructureBoolKey::pbc] = pbc;
            std::ofstream("geometry.xyz") << head + atoms;
            const GeometryRun run = run_geometry(*calc, "geometry.xyz");
            ASSERT_EQ(run.code, -1) << head << run.output;
            EXPECT_EQ(calc->structures[0].supercell_atoms[0].x, 0.1) << head;
            EXPECT_EQ(calc->structures[0].supercell_atoms[3].z, 1.8) << head;
        }
    }
    // A snapshot with periodic images gives its leading supercell atoms; it must name them.
    const std::string image = "Cu 3.71 0 0\n";
    // These snapshots test the header. Four real atoms plus one image are accepted. Naming five
    // real atoms, more than the four-atom supercell holds, ends with code 4. So does a line
    // without the "#First" form, and a count of 3 below the four real atoms named.
    const struct {
        std::string text;
        int code;
    } snapshots[] = {
        {"5\n#First 4 lines - real atoms, remaining 1 lines - copies due to PBC.\n" + atoms + image, -1},
        {"5\n#First 5 lines - real atoms, remaining 0 lines - copies due to PBC.\n" + atoms + image, 4},
        {"5\nFirst 4 lines of five\n" + atoms + image, 4},
        {"3\n#First 4 lines - real atoms\n" + atoms, 4},
    };
    for (const auto& snapshot : snapshots) {
        auto calc = calculation_with_p1(fcc_copper_p1, "1x1x1");
        std::ofstream("final.xyz") << snapshot.text;
        const GeometryRun run = run_geometry(*calc, "final.xyz");
        EXPECT_EQ(run.code, snapshot.code) << snapshot.text << run.output;
        // Positions are checked only for the snapshot that was accepted.
        if (run.code == -1) {
            EXPECT_EQ(calc->structures[0].supercell_atoms[0].x, 0.1);
        }
    }
}

TEST(Geometry, CommandLineFileIsNoGeometryWithMdOrSpectrum) {
    ScopedWorkFolder folder;
    for (const bool spectrum : {false, true}) {
        auto calc = calculation_with_p1(fcc_copper_p1, "1x1x1");
        // Each pass sets exactly one of md and spectrum, and either must keep the argument from
        // being read as geometry.
        calc->flags.md = !spectrum;
        calc->flags.spectrum = spectrum;
        const GeometryRun run = run_geometry(*calc, "trajectory_or_spectrum.dat");
        EXPECT_EQ(run.code, -1) << run.output;
        EXPECT_EQ(run.output.find("Initial geometry"), std::string::npos);
        // The file is never opened, so the four atoms come from the P1 structure.
        EXPECT_EQ(calc->structures[0].atom_count, 4);
    }
}

TEST(Geometry, WrongGeometryFilesEndTheRun) {
    ScopedWorkFolder folder;
    const struct {
        const char* text;
        bool pbc;
        int code;
        const char* message;
    } cases[] = {
        {"5\na b c\nCu 0 0 0\n", true, 4, "ERROR: WRONG NUMBER OF ATOMS IN geometry.xyz\n"},
        {"4\na b c\nCu 0 0 0\nCu 1 1 1\n", true, 4, "ERROR: WRONG NUMBER OF ATOMS IN geometry.xyz\n"},
        {"0\na b c\n", false, 4, "ERROR: WRONG NUMBER OF ATOMS IN geometry.xyz\n"},
        {"3\na b c\nCu 0 0 0\nCu 1 x 1\nCu 2 2 2\n", false, 4, "ERROR: WRONG NUMBER OF ATOMS IN geometry.xyz\n"},
        {"2000000000\na b c\nCu 0 0 0\n", false, 4, "ERROR: WRONG NUMBER OF ATOMS IN geometry.xyz\n"},
        {"2\na b c\nCu 0 0 0\nCu 1e308 0 0\n", false, 4, "ERROR: VALUE 1e+308 IN FILE geometry.xyz CANNOT BE USED!\n"},
        {"4\na b c\nCu 0 0 0\nCu 0 0 -1e31\nCu 1 1 1\nCu 2 2 2\n", true, 4, "ERROR: VALUE -1e+31 IN FILE geometry.xyz CANNOT BE USED!\n"},
    };
    for (const auto& c : cases) {
        auto calc = calculation_with_p1(fcc_copper_p1, "1x1x1");
        calc->structure_parameters[0].bools[StructureBoolKey::pbc] = c.pbc;
        std::ofstream("geometry.xyz") << c.text;
        const GeometryRun run = run_geometry(*calc, "geometry.xyz");
        EXPECT_EQ(run.code, c.code) << c.text;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }
    auto calc = calculation_with_p1(fcc_copper_p1, "1x1x1");
    // A missing file ends with code 4, and the message carries the name and the system's error
    // text.
    const GeometryRun missing = run_geometry(*calc, "absent.xyz");
    EXPECT_EQ(missing.code, 4);
    EXPECT_NE(missing.output.find("ERROR: FILE WITH STRUCTURE CANNOT BE OPENED! (absent.xyz: No such file or directory)\n"),
              std::string::npos);

    // With two structures, a command-line geometry file ends the run with code 1 rather than the 4
    // of a bad file.
    calc->parameters.ints[IntKey::Number_of_structures] = 2;
    std::ofstream("geometry.xyz") << "4\na b c\nCu 0 0 0\nCu 1 1 1\nCu 2 2 2\nCu 3 3 3\n";
    EXPECT_EQ(run_geometry(*calc, "geometry.xyz").code, 1);
}
