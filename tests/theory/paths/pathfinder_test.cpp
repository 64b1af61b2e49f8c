/*
 * These tests run the pathfinder on supercell structures (fcc copper, a simple hexagonal cell,
 * monoclinic zirconia) and on hand-placed atom lists, then inspect what it leaves behind. Each
 * fixture builds a calculation, expands its geometry and captures stdout while
 * setup_and_run_pathfinder runs. The results are finder.paths, holding R, nleg, degeneracy and
 * members, and finder.nodes, a tree in which each node links to its parent and its root absorber,
 * grouped by leg count through level_end. prune_paths_to_selection, assign_potential_indices and
 * print_final_path are only called on a finder that has already been run.
 */
#include "structure/geometry.hpp"
#include "structure/periodic_images.hpp"
#include "structure/structure_fixture.hpp"
#include "theory/paths/pathfinder.hpp"
#include "spectra/spectrum_context.hpp"
#include "structure/structure.hpp"
#include "theory/feff/absorber_edge.hpp"
#include "optimisation/population/state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// fcc copper (a = 3.61) in a 3x3x3 supercell with all periodic images, so every atom sees full shells.
struct CopperPaths {
    std::unique_ptr<Calculation> calc;
    Pathfinder finder;
    std::string output;

    // A polarization of zero length, the default, turns polarization off; centre_atom -1 makes
    // every atom an absorber, as the 108-absorber test shows.
    CopperPaths(int legs, double r_max, int centre_atom = 0, Atom polarization = {"", 0, 0, 0}) {
        ScopedWorkFolder folder;
        calc = calculation_with_p1(fcc_copper_p1, "3x3x3");
        CaptureStdout capture;
        build_geometry(*calc, "");
        const Structure& s = calc->structures[0];
        // The unit vector is passed even when unpolarized; only this flag tells the pathfinder to
        // use it.
        const bool polarized = atom_norm(polarization) > 0;
        setup_and_run_pathfinder(finder, "Cu", legs, r_max, 0.5, s.atom_count, s.working_count, s.working_atoms,
                                 s.working_source, 2, centre_atom, atom_unit_vector(polarization), polarized);
        output = capture.text();
    }

    // Degeneracies of the paths with the given leg count, in finder.paths order, which is sorted
    // by R.
    std::vector<int> degeneracies(int nleg) const {
        std::vector<int> result;
        for (const Path& path : finder.paths) {
            if (path.nleg == nleg) result.push_back(path.degeneracy);
        }
        return result;
    }

    // The path holding the chain from the absorber through the given scatterers, or -1.
    int path_of_chain(const std::vector<Atom>& scatterers) const {
        // A chain of k scatterers ends in a node with nleg k+1. The walk starts at the last
        // scatterer and follows parent links backwards. So for {s1, s2}, the matching node sits at
        // s2 and its parent at s1.
        for (std::size_t index = 0; index < finder.nodes.size(); ++index) {
            const PathNode& node = finder.nodes[index];
            // Nodes without a path, such as hops back onto the absorber, cannot represent a chain.
            if (node.nleg != static_cast<int>(scatterers.size()) + 1 || node.path < 0) continue;
            const Vec3& absorber = finder.nodes[static_cast<std::size_t>(node.root)].atom;
            int n = static_cast<int>(index);
            bool same = true;
            for (int i = static_cast<int>(scatterers.size()) - 1; i >= 0 && same; --i) {
                const Vec3& atom = finder.nodes[static_cast<std::size_t>(n)].atom;
                // Positions are compared relative to the root's atom, so the chain matches
                // whatever absorber it grows from.
                same = vec_distance(vec_sub(atom, absorber), to_vec3(scatterers[static_cast<std::size_t>(i)])) < 1e-6;
                n = finder.nodes[static_cast<std::size_t>(n)].parent;
            }
            if (same) return node.path;
        }
        return -1;
    }
};

}  // namespace

TEST(Pathfinder, SingleScatteringShellsOfCopper) {
    CopperPaths copper(2, 6.0);
    // The fcc shells within 6.0 A are a/sqrt2, a, a*sqrt1.5, a*sqrt2 and a*sqrt2.5, holding 12, 6,
    // 24, 12 and 24 atoms; 78 chains in all.
    EXPECT_EQ(copper.degeneracies(2), (std::vector<int>{12, 6, 24, 12, 24}));
    EXPECT_NEAR(copper.finder.paths[0].R, 3.61 / std::sqrt(2.0), 1e-9);
    // sqrt(2.5)*3.61 = 5.708 lies inside r_max, while the next shell at a*sqrt3 = 6.25 lies
    // outside it.
    EXPECT_NEAR(copper.finder.paths[4].R, std::sqrt(2.5) * 3.61, 1e-9);
    EXPECT_NE(copper.output.find("\nDetected absorbers: 1\nDetected paths (nleg =  2) 78\nNonequivalent paths: 5\n"),
              std::string::npos);
}

// Every atom of a skew cell is an absorber with its 26 neighbours, whether the working list holds all
// images or only those the selection keeps.
TEST(Pathfinder, SingleScatteringShellsOfASkewCellAreWhole) {
    ScopedWorkFolder folder;
    auto calc = calculation_with_p1(simple_hexagonal_p1, "4x4x4");
    calc->spectrum_parameters[0].doubles[SpectrumDoubleKey::R_max_for_FEFF] = 5.7;
    CaptureStdout capture;
    build_geometry(*calc, "");
    Structure& s = calc->structures[0];
    // Both ways of building the periodic images must give the same paths.
    for (const bool selected : {false, true}) {
        build_periodic_images(s, selected);
        Pathfinder finder;
        // A tolerance below 0.5 keeps the shells at c = 4.8 and a*sqrt(3) = 5.2 apart.
        setup_and_run_pathfinder(finder, "Cu", 2, 5.7, 0.1, s.atom_count, s.working_count, s.working_atoms,
                                 s.working_source, 2, -1, {"", 0, 0, 0}, false);
        std::vector<int> degeneracies;
        for (const Path& path : finder.paths) degeneracies.push_back(path.degeneracy);
        // 64 absorbers, each with 6 + 2 + 6 + 12 = 26 neighbours, counted per shell in order of R.
        EXPECT_EQ(degeneracies, (std::vector<int>{64 * 6, 64 * 2, 64 * 6, 64 * 12})) << selected;
    }
}

TEST(Pathfinder, TriangleAndCollinearPathsOfCopper) {
    CopperPaths copper(3, 6.0);
    // h is a/2, so (h,h,0) is a first neighbour at a/sqrt2 = 2.55266.
    const double h = 1.805;
    // (h,h,0) and (h,0,h) are also 2.55266 apart, so the closed triangle is 3*2.55266 long and R
    // is half of that.
    const int triangle = copper.path_of_chain({{"", h, h, 0}, {"", h, 0, h}});
    ASSERT_GE(triangle, 0);
    // 12 first neighbours, each sharing 4 first neighbours with the absorber: 48.
    EXPECT_EQ(copper.finder.paths[static_cast<std::size_t>(triangle)].degeneracy, 48);
    EXPECT_NEAR(copper.finder.paths[static_cast<std::size_t>(triangle)].R, 3 * 2.55266 / 2, 1e-4);
    const int collinear = copper.path_of_chain({{"", h, h, 0}, {"", 2 * h, 2 * h, 0}});
    ASSERT_GE(collinear, 0);
    EXPECT_EQ(copper.finder.paths[static_cast<std::size_t>(collinear)].degeneracy, 12);
    const int reversed = copper.path_of_chain({{"", 2 * h, 2 * h, 0}, {"", h, h, 0}});
    EXPECT_NE(reversed, collinear) << "the order of the scatterers tells paths apart";
    // Paths must come out sorted by R.
    for (std::size_t p = 1; p < copper.finder.paths.size(); ++p) {
        EXPECT_LE(copper.finder.paths[p - 1].R, copper.finder.paths[p].R);
    }
}

TEST(Pathfinder, ChainsBackToTheAbsorberAreParentsOnly) {
    CopperPaths copper(4, 5.2);
    const auto& nodes = copper.finder.nodes;
    int back_to_absorber = 0;
    for (const PathNode& node : nodes) {
        // A three-leg node that revisits level 1 has stepped back onto the absorber. It is kept as
        // a parent for longer chains but never becomes a path.
        if (node.nleg == 3 && node.revisit && node.revisit_level == 1) {
            ++back_to_absorber;
            EXPECT_EQ(node.path, -1);
        }
    }
    // The nodes between level_end[1] and level_end[2] are the two-leg nodes, one for each first
    // scatterer.
    EXPECT_EQ(back_to_absorber, copper.finder.level_end[2] - copper.finder.level_end[1]) << "one per first scatterer";
    const double h = 1.805;
    // The middle scatterer at (0,0,0) is the absorber itself, reached again on the way to the
    // opposite neighbour.
    const int bounce = copper.path_of_chain({{"", h, h, 0}, {"", 0, 0, 0}, {"", -h, -h, 0}});
    ASSERT_GE(bounce, 0) << "absorber, s1, absorber, s2 is a four-leg path";
    EXPECT_EQ(copper.finder.paths[static_cast<std::size_t>(bounce)].nleg, 4);
}

TEST(Pathfinder, PolarizationSplitsTheFirstShell) {
    CopperPaths copper(2, 3.0, 0, {"", 0, 0, 1});
    // r_max 3.0 keeps only the 12 first neighbours; a polarization along z must split them into
    // three groups of four.
    EXPECT_EQ(copper.degeneracies(2), (std::vector<int>{4, 4, 4}));
}

TEST(Pathfinder, EveryAbsorberIsARootAndEquivalentChainsShareAPath) {
    CopperPaths copper(2, 3.0, -1);
    // 3x3x3 cells of 4 atoms give 108 absorbers; every first-neighbour chain of every absorber
    // must fall into the one path.
    EXPECT_EQ(copper.finder.absorber_count, 108);
    EXPECT_EQ(copper.degeneracies(2), (std::vector<int>{108 * 12}));
}

TEST(Pathfinder, PruningKeepsTheSelectedPathsAndTheirAncestors) {
    CopperPaths copper(3, 4.5);
    Pathfinder& finder = copper.finder;
    const int last = static_cast<int>(finder.paths.size()) - 1;
    ASSERT_GE(last, 3);
    const std::vector<int> before = {finder.paths[1].degeneracy, finder.paths[static_cast<std::size_t>(last)].degeneracy};
    const int three_leg = finder.paths[static_cast<std::size_t>(last)].nleg;
    // The selection order is deliberately unsorted: the pruned paths must follow it, not the old
    // index order.
    finder.selected_paths = {last, 1};
    prune_paths_to_selection(finder, 2);
    ASSERT_EQ(finder.paths.size(), 2u);
    EXPECT_EQ(finder.paths[0].degeneracy, before[1]);
    EXPECT_EQ(finder.paths[1].degeneracy, before[0]);
    // max_nleg shrinks to the longest kept path.
    EXPECT_EQ(finder.max_nleg, three_leg);
    for (const Path& path : finder.paths) {
        ASSERT_EQ(static_cast<int>(path.members.size()), path.degeneracy);
        for (const std::int32_t member : path.members) {
            const PathNode& node = finder.nodes[static_cast<std::size_t>(member)];
            // Each member points back to the path it was moved into, and its parent has survived
            // the pruning.
            EXPECT_EQ(&finder.paths[static_cast<std::size_t>(node.path)], &path);
            EXPECT_FALSE(finder.nodes[static_cast<std::size_t>(node.parent)].dropped);
        }
    }
    // Nodes above the highest kept leg count are gone, so its level boundary reaches the end of
    // nodes.
    EXPECT_EQ(finder.level_end[static_cast<std::size_t>(three_leg)], static_cast<int>(finder.nodes.size()));
}

TEST(Pathfinder, PotentialIndicesAndTheFinalPathLine) {
    CopperPaths copper(3, 3.0);
    assign_potential_indices(copper.finder, copper.calc->structures[0]);
    // The root absorber gets potential index 0 and the copper scatterer index 1, matching the
    // absorber/other split of the potentials.
    EXPECT_EQ(copper.finder.nodes[0].potential_index, 0);
    EXPECT_EQ(copper.finder.nodes[1].potential_index, 1);
    CaptureStdout capture;
    print_final_path(copper.finder, copper.finder.paths[0]);
    // The absorber is starred, each atom is followed by a dash, and the label field is padded
    // before R and the degeneracy.
    EXPECT_EQ(capture.text(), "\tCu*-Cu-         \tr = 2.55266\tn = 12\n");
}

TEST(Pathfinder, MoreThanEightLegsIsRefused) {
    ScopedWorkFolder folder;
    Pathfinder finder;
    const std::vector<Atom> atoms{{"Cu", 0, 0, 0}};
    const std::vector<std::int32_t> sources{0};
    CaptureStdout capture;
    // Nine legs is refused with exit status 1 and an ERROR line, caught here rather than ending
    // the test.
    EXPECT_EQ(exit_code_of([&] {
                  setup_and_run_pathfinder(finder, "Cu", 9, 5.0, 0.5, 1, 1, atoms, sources, 1, -1, {}, false);
              }),
              1);
    EXPECT_EQ(capture.text().substr(0, 6), "ERROR:");
}

TEST(Pathfinder, CoincidentAtomsGiveNoZeroLengthLegs) {
    Pathfinder finder;
    // The two oxygens coincide, so a hop between them would be a leg of length zero.
    const std::vector<Atom> atoms{{"Cu", 0, 0, 0}, {"O", 2, 0, 0}, {"O", 2, 0, 0}};
    const std::vector<std::int32_t> sources{0, 1, 2};
    CaptureStdout capture;
    setup_and_run_pathfinder(finder, "Cu", 3, 5.0, 0.5, 3, 3, atoms, sources, 1, -1, {}, false);
    for (const PathNode& node : finder.nodes) {
        // Roots have no parent and no leg to measure.
        if (node.parent < 0) continue;
        const PathNode& parent = finder.nodes[static_cast<std::size_t>(node.parent)];
        EXPECT_GT(vec_distance(node.atom, parent.atom), 0.5);
    }
}

namespace {

// Monoclinic ZrO2 (P2_1/c, beta 99.23): each Zr has seven O at 2.052 to 2.267 A, six lengths more than
// 0.01 A apart.
const char* const baddeleyite_p1 =
    "ZrO2\n1.0\n5.1505 0 0\n0 5.2116 0\n-0.85288 0 5.24845\nZr O\n4 8\nDirect\n"
    "0.2754 0.0395 0.2083 Zr\n0.7246 0.5395 0.2917 Zr\n0.7246 0.9605 0.7917 Zr\n0.2754 0.4605 0.7083 Zr\n"
    "0.0700 0.3317 0.3447 O\n0.9300 0.8317 0.1553 O\n0.9300 0.6683 0.6553 O\n0.0700 0.1683 0.8447 O\n"
    "0.4496 0.7569 0.4792 O\n0.5504 0.2569 0.0208 O\n0.5504 0.2431 0.5208 O\n0.4496 0.7431 0.9792 O\n";

// The first Zr-O shell around the Zr nearest the middle of a 3x3x3 supercell, found with the given
// tolerance: the absorber's neighbours are all supercell atoms.
struct ZirconiaShell {
    // Built once per tolerance, so two instances can be compared.
    Pathfinder finder;
    std::string output;

    explicit ZirconiaShell(double tolerance) {
        ScopedWorkFolder folder;
        auto calc = calculation_with_p1(baddeleyite_p1, "3x3x3");
        calc->spectrum_parameters[0].strings[SpectrumStringKey::Edge] = "Zr";
        CaptureStdout capture;
        build_geometry(*calc, "");
        const Structure& s = calc->structures[0];
        // 1.5 times the sum of the three lattice vectors; the third vector's x part of -0.85288
        // shifts the middle in x.
        const Atom middle{"", 1.5 * (5.1505 - 0.85288), 1.5 * 5.2116, 1.5 * 5.24845};
        int centre = -1;
        // The strict < keeps the first Zr found when two are equally near.
        for (int i = 0; i < s.atom_count; ++i) {
            if (s.working_atoms[i].label == "Zr" &&
                (centre < 0 || atom_distance(s.working_atoms[i], middle) < atom_distance(s.working_atoms[centre], middle))) {
                centre = i;
            }
        }
        // r_max 2.4 takes in only the seven oxygens at 2.052 to 2.267 A.
        setup_and_run_pathfinder(finder, "Zr", 2, 2.4, tolerance, s.atom_count, s.working_count, s.working_atoms,
                                 s.working_source, 1, centre, {}, false);
        output = capture.text();
    }
};

}  // namespace

TEST(Pathfinder, ChainsOfDifferentLengthsInOnePathAreNamedWithTheToleranceThatKeepsThemApart) {
    // A 0.5 A tolerance lumps all seven Zr-O bonds into one path, represented by its shortest R.
    const ZirconiaShell merged(0.5);
    ASSERT_EQ(merged.finder.paths.size(), 1u);
    EXPECT_EQ(merged.finder.paths[0].degeneracy, 7);
    const std::string::size_type warning = merged.output.find("WARNING: PATH Zr-O (2 LEGS) JOINS 7 CHAINS OF R 2.052 TO "
                                                              "2.267 A, REPRESENTED BY R 2.052 A: Pathfinder_robustness ");
    ASSERT_NE(warning, std::string::npos) << merged.output;
    EXPECT_EQ(merged.output.find("WARNING", warning + 1), std::string::npos) << "one warning for the path";

    // 11 is the length of "robustness ", so the text now starts with the suggested tolerance.
    const std::string named = merged.output.substr(merged.output.find("robustness ", warning) + 11);
    const double tolerance = std::stod(named);
    // One space, "KEEPS THEM APART" and the newline make 18 characters.
    EXPECT_EQ(named.substr(named.find(' '), 18), " KEEPS THEM APART\n");
    // Running again with the named tolerance must split the shell with no warning left.
    const ZirconiaShell apart(tolerance);
    EXPECT_EQ(apart.output.find("WARNING"), std::string::npos) << apart.output;
    std::vector<double> lengths;
    int chains = 0;
    for (const Path& path : apart.finder.paths) {
        lengths.push_back(path.R);
        chains += path.degeneracy;
    }
    EXPECT_EQ(chains, 7);
    // The seven chains give six paths, because two lengths lie closer together than the suggested
    // tolerance.
    ASSERT_EQ(lengths.size(), 6u) << "2.1528 and 2.1567 A stay one path";
    EXPECT_NEAR(lengths[1], 2.0631, 1e-3);
    EXPECT_NEAR(lengths[5], 2.2667, 1e-3);
}

TEST(Pathfinder, ShellsOfACubicCrystalAreNotWarnedOf) {
    // Copper shells have exactly equal lengths, so merging them is never worth a warning, even
    // with every absorber and three legs.
    const CopperPaths copper(3, 4.0, -1);
    EXPECT_EQ(copper.output.find("WARNING"), std::string::npos);
}

TEST(Pathfinder, MergedPathsBeyondTheFirstTenAreCountedInOneWarning) {
    std::vector<Atom> atoms{{"Zr", 0, 0, 0}};
    // Each label gives one atom at R 2.0 in the xy plane and one at 2.05 on the z axis. A 0.5
    // tolerance joins the two, while the 0.05 A gap exceeds 0.02, so all twelve labelled paths are
    // merged ones.
    for (int label = 0; label < 12; ++label) {
        const std::string name(1, static_cast<char>('A' + label));
        // Half a radian between labels keeps the twelve in-plane atoms apart.
        const double angle = 0.5 * label;
        atoms.push_back({name, 2.0 * std::cos(angle), 2.0 * std::sin(angle), 0});
        atoms.push_back({name, 0, 0, label % 2 == 0 ? 2.05 : -2.05});
    }
    const std::vector<std::int32_t> sources(atoms.size(), 0);
    const int count = static_cast<int>(atoms.size());
    Pathfinder finder;
    CaptureStdout capture;
    setup_and_run_pathfinder(finder, "Zr", 2, 3.0, 0.5, count, count, atoms, sources, 1, 0, {}, false);
    const std::string output = capture.text();
    int named = 0;
    for (auto at = output.find("WARNING: PATH Zr-"); at != std::string::npos; at = output.find("WARNING: PATH Zr-", at + 1)) {
        ++named;
    }
    // Only the first ten merged paths are named; the other two are summed into one line.
    EXPECT_EQ(named, 10);
    EXPECT_NE(output.find("WARNING: 2 MORE PATHS JOIN CHAINS WHOSE R DIFFER BY MORE THAN 0.02 A: Pathfinder_robustness 0.01 "
                          "KEEPS THEM APART\n"),
              std::string::npos)
        << output;
}
