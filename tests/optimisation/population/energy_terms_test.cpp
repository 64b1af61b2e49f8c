/*
 * Tests how structure 0's energy definitions file is read into energy terms, and how those terms
 * give state energies and constraint checks. One helper builds a calculation with one non-periodic
 * structure and one state from a list of atoms. Another writes text to energy.txt, points the
 * structure's potential settings at a file and runs read_energy_definitions, capturing its exit
 * code and console output. Each test reads definitions or sets a potential mode, moves atoms with
 * set_atom_position, and then calls state_energy or check_constraints on the state. The helpers
 * treat -1 from exit_code_of as a read that returned without ending the run.
 */
#include "optimisation/population/energy_terms.hpp"
#include "control/threads.hpp"
#include "structure/geometry.hpp"
#include "structure/structure_fixture.hpp"
#include "spectra/spectrum_context.hpp"
#include "structure/structure.hpp"
#include "theory/feff/absorber_edge.hpp"
#include "optimisation/population/state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// One non-periodic structure of the given atoms (no images) and one state sitting on it.
std::unique_ptr<Calculation> cluster_run(const std::vector<Atom>& atoms) {
    auto calc = std::make_unique<Calculation>();
    // Defaults go in first so that every parameter block holds values before the structure and
    // state are built from it.
    set_parameter_defaults(*calc);
    Structure& structure = calc->structures[0];
    // The structure reads its settings through this pointer, so later edits to
    // calc->structure_parameters[0] (the potential type and file name) reach
    // read_energy_definitions.
    structure.parameters = &calc->structure_parameters[0];
    structure.working_atoms = atoms;
    // With no periodic images the working list is the atom list itself, so both counts are the
    // number of atoms.
    structure.atom_count = structure.working_count = static_cast<int>(atoms.size());
    // Each working atom maps back to its own index, 0 to n - 1, as no atom is an image of another.
    for (int i = 0; i < structure.atom_count; ++i) structure.working_source.push_back(i);
    calc->current_states.resize(1);
    // The state is set up only after the atoms and counts are in place, so it starts at these
    // positions; the later hardsphere checks depend on that.
    init_state(calc->current_states[0], 0, 1, calc->structures.data());
    return calc;
}

// Reads the text as structure 0's definitions file (in the current folder): exit code and output.
std::pair<int, std::string> read_file(Calculation& calc, const std::string& text, const std::string& name = "energy.txt") {
    // The text always goes to energy.txt; `name` only sets the file the structure is told to read,
    // so any other name points at a file this helper did not write.
    std::ofstream("energy.txt") << text;
    // The type "file" makes the reader take its terms from the named file rather than from a
    // built-in mode such as box or hardsphere.
    calc.structure_parameters[0].strings[StructureStringKey::Potential_type] = "file";
    calc.structure_parameters[0].strings[StructureStringKey::File_with_potential] = name;
    CaptureStdout capture;
    // A read that returns yields -1; an exit inside it yields its code, while the console text is
    // kept for the message checks.
    const int code = exit_code_of([&] { read_energy_definitions(calc.structures[0]); });
    return {code, capture.text()};
}

std::unique_ptr<Calculation> run_with_terms(const std::vector<Atom>& atoms, const std::string& definitions) {
    auto calc = cluster_run(atoms);
    // Wraps the lines in the BEGIN/END frame the reader requires and insists on a clean read, so
    // the energy tests start from parsed terms.
    EXPECT_EQ(read_file(*calc, "BEGIN\n" + definitions + "\nEND\n").first, -1);
    return calc;
}

}  // namespace

TEST(EnergyDefinitionsFile, ValuesKeepTheirOrderAcrossCrlfLinesAndComments) {
    ScopedWorkFolder folder;
    auto calc = cluster_run({});
    // CRLF line ends, a line before BEGIN, a trailing # comment and values continued on the next
    // line must all parse, with nothing printed.
    ASSERT_EQ(read_file(*calc, "#x\r\nBEGIN\r\nlennard 12 6 Fe O # pair\r\n 1.0 2.0 1.5 5.0\r\nmaxlike 1 +3 0.5 2\r\nEND\r\n"),
              std::pair(-1, std::string()));
    const auto& terms = calc->structures[0].energy_terms;
    ASSERT_EQ(terms.size(), 2u);
    // Element symbols are stored as atomic numbers: Fe as 26, O as 8.
    EXPECT_EQ(std::tuple(terms[0].type, terms[0].z1, terms[0].z2), std::tuple(energy_type_lennard, 26, 8));
    // The stored order differs from the file: the values 1.0 and 2.0 come first, the exponents 12
    // and 6 go to p[2] and p[3], and 1.5 and 5.0 follow in p[4] and p[5].
    EXPECT_EQ(std::vector(terms[0].p.begin(), terms[0].p.begin() + 6), std::vector({1.0, 2.0, 12.0, 6.0, 1.5, 5.0}));
    // For maxlike the two fields after the keyword are integers, so "+3" reads as 3, and its
    // second value, 2, lands in p[1].
    EXPECT_EQ(std::tuple(terms[1].type, terms[1].z1, terms[1].z2, terms[1].p[1]), std::tuple(energy_type_maxlike, 1, 3, 2.0));
}

TEST(EnergyDefinitionsFile, CommentsOnlyGiveNoTermsAndAFreeState) {
    ScopedWorkFolder folder;
    auto calc = cluster_run({{"Cu", 0, 0, 0}, {"Cu", 0.1, 0, 0}});
    // Lines before BEGIN or after END, and lines inside that start with # after spaces, are all
    // skipped, so no term is made.
    ASSERT_EQ(read_file(*calc, "# head\nbox Cu 0.1\nBEGIN\n# box Cu 0.1\n  # msd Cu 1\nEND\nmsd Cu 1\n").first, -1);
    EXPECT_TRUE(calc->structures[0].energy_terms.empty());
    // Atom 0 is moved far from its site: with no terms this costs nothing and breaks no
    // constraint.
    set_atom_position(calc->current_states[0], {"", 5, 5, 5}, 0, 0);
    EXPECT_EQ(state_energy(*calc, calc->current_states[0]), 0.0);
    EXPECT_TRUE(check_constraints(*calc, calc->current_states[0]));
}

TEST(EnergyDefinitionsFile, FatalFaultsNameWhatIsWrong) {
    ScopedWorkFolder folder;
    auto calc = cluster_run({});
    const std::string bad_value = "ERROR - missing or unreadable value after potential keyword ";
    std::string many = "BEGIN\n";
    // One line more than max_energy_terms allows, to reach the count check.
    for (int t = 0; t <= max_energy_terms; ++t) many += "msd Cu 1\n";
    // Each case holds the file text, the expected exit code and the exact console output; unknown
    // keywords and too many terms exit with 1, unreadable or unframed files with 4.
    const std::vector<std::tuple<std::string, int, std::string>> cases{
        {"BEGIN\nbox Cu 0.1\nfoo Cu\nEND\n", 1, "ERROR - unknown potential kewyword (foo)\n"},
        {"box Cu 0.1\n", 4, "ERROR - no BEGIN line in the energy definitions file energy.txt\n"},
        {"BEGIN\nbox Cu 0.1\n", 4, "ERROR - the energy definitions file energy.txt ends before END\n"},
        {"BEGIN\nhardsphere Cu O", 4, bad_value + "(hardsphere) in energy.txt\n"},
        {"BEGIN\nlennard 12 6 Fe O 1.0 two 1.5 5.0\nEND\n", 4, bad_value + "(lennard) in energy.txt\n"},
        {"BEGIN\ninvert 1.5 2\nEND\n", 4, bad_value + "(invert) in energy.txt\n"},
        {many + "END\n", 1, "ERROR - more than 256 energy terms in structure 0\n"},
        // Terms multiply by their values and raise distances to them at every evaluation.
        {"BEGIN\nlennard 12 6 Cu Cu 1e308 2 1.5 5.0\nEND\n", 4, "ERROR: VALUE 1e+308 IN FILE energy.txt CANNOT BE USED!\n"},
        {"BEGIN\nmsd Cu -2e30\nEND\n", 4, "ERROR: VALUE -2e+30 IN FILE energy.txt CANNOT BE USED!\n"},
        {"BEGIN\nmaxlike 0 0 2.5 0\nEND\n", 4, "ERROR - the width of a maxlike term in energy.txt is 0\n"},
    };
    // The same calculation is reused and each read rewrites energy.txt, so every case sees only
    // its own text.
    for (const auto& [text, code, message] : cases) EXPECT_EQ(read_file(*calc, text), std::pair(code, message)) << text;
    // absent.txt is never written, so opening it fails and the system's error text is appended in
    // brackets.
    EXPECT_EQ(read_file(*calc, "BEGIN\nEND\n", "absent.txt"),
              std::pair(4, std::string("ERROR: FILE WITH ENERGY DEFINITIONS CANNOT BE OPENED! (absent.txt: No such file or directory)\n")));
}

TEST(EnergyDefinitionsModes, BoxCatchesAMoveThatHardsphereLetsThrough) {
    ScopedWorkFolder folder;
    auto calc = calculation_with_p1(fcc_copper_p1, "1x1x1");
    CaptureStdout quiet;
    build_geometry(*calc, "");
    StructureParameters& parameters = calc->structure_parameters[0];
    parameters.doubles[StructureDoubleKey::Maximal_displacement] = 0.1;
    calc->current_states.resize(1);
    State& state = calc->current_states[0];
    init_state(state, 0, 1, calc->structures.data());
    // Atom 0 is shifted by 0.08 in x and y, about 0.113 from its site, which is more than the box
    // of 0.1; the hardsphere mode still passes, so no pair is brought below its minimum.
    set_atom_position(state, atom_add(calc->structures[0].working_atoms[0], {"", 0.08, 0.08, 0}), 0, 0);
    // Each mode is read into the same structure in turn, and the size checks show that each read
    // replaces the terms of the previous one.
    for (const std::string mode : {"box", "hardsphere", "other"}) {
        parameters.strings[StructureStringKey::Potential_type] = mode;
        read_energy_definitions(calc->structures[0]);
        const auto& terms = calc->structures[0].energy_terms;
        // A mode that is neither box, hardsphere nor file gives no term at all.
        ASSERT_EQ(terms.size(), mode == "other" ? 0u : 1u) << mode;
        if (mode == "hardsphere") {
            // Copper is 29, and the hardsphere term pairs it with itself, with a minimal distance
            // of 0.1.
            EXPECT_EQ(std::tuple(terms[0].z1, terms[0].z2, terms[0].p[0]), std::tuple(29, 29, 0.1));
        }
        // Only the box mode sees the 0.113 displacement as a violation.
        EXPECT_EQ(check_constraints(*calc, state), mode != "box") << mode;
        EXPECT_EQ(state.energy, 0.0) << "constraints add nothing, violated or not";
    }
}

TEST(EnergyConstraints, HardsphereViolatedBelowTheMinimalDistanceOfItsPairOnly) {
    ScopedWorkFolder folder;
    // Cu-O at 1.6 is above the 1.5 minimum, and the two Cu atoms, only 1.2 apart, are not the pair
    // the term names.
    auto calc = run_with_terms({{"Cu", 0, 0, 0}, {"O", 1.6, 0, 0}, {"Cu", 0, 1.2, 0}}, "hardsphere Cu O 1.5");
    State& state = calc->current_states[0];
    EXPECT_TRUE(check_constraints(*calc, state)) << "the two Cu are closer, but they are not the pair";
    // The O atom is moved to x = 1.4, which puts it 1.4 from the first Cu, under the 1.5 minimum.
    set_atom_position(state, {"", 1.4, 0, 0}, 0, 1);
    EXPECT_FALSE(check_constraints(*calc, state));
    // A violated state is given energy 0 and flagged, rather than being charged a cost.
    EXPECT_EQ(state_energy(*calc, state), 0.0);
    EXPECT_TRUE(state.violated);
}

TEST(EnergyTerms, LennardPairMatchesTheHandValueAndCountsSameElementPairsTwice) {
    ScopedWorkFolder folder;
    // The hand value with p[0] = 1, p[1] = 2 and exponents 12 and 6 at r = 2 is 2^-12 - 2 * 2^-6,
    // about 0.000244 - 0.03125 = -0.03101.
    const double pair = 1.0 * std::pow(2.0, -12) - 2.0 * std::pow(2.0, -6);
    auto calc = run_with_terms({{"Fe", 0, 0, 0}, {"O", 2, 0, 0}}, "lennard 12 6 Fe O 1.0 2.0 1.5 5.0");
    EXPECT_DOUBLE_EQ(state_energy(*calc, calc->current_states[0]), pair);
    // The O atom is put at r = 1.5, the lower bound p[4]; the range is open, so the pair drops
    // out.
    set_atom_position(calc->current_states[0], {"", 1.5, 0, 0}, 0, 1);
    EXPECT_EQ(state_energy(*calc, calc->current_states[0]), 0.0) << "r = p4 is outside the open range";
    // With both atoms Fe the pair is met from each end, so the same pair value is counted twice.
    calc = run_with_terms({{"Fe", 0, 0, 0}, {"Fe", 2, 0, 0}}, "lennard 12 6 Fe Fe 1.0 2.0 1.5 5.0");
    EXPECT_DOUBLE_EQ(state_energy(*calc, calc->current_states[0]), 2 * pair);
}

TEST(EnergyTerms, ManybodyGathersDensityFromLaterAtomsOfAnyElement) {
    ScopedWorkFolder folder;
    // Densities 4 * 1^-2 (atoms 0-1) and 4 * 2^-2 (atoms 1-2); atoms 0 and 2 sit on the open upper bound.
    // The second term's densities are negative: it adds 0 rather than a NaN square root.
    auto calc = run_with_terms({{"Cu", 0, 0, 0}, {"O", 1, 0, 0}, {"Cu", 3, 0, 0}},
                               "manybody Cu O 1.5 4 2 0.5 3\nmanybody Cu O 1 -1 2 0.5 3");
    // Atom 0 gathers density 4 from atom 1 (square root 2) and atom 1 gathers 1 from atom 2
    // (square root 1); scaled by -1.5 this gives -4.5, while atom 2 has no later atom.
    EXPECT_DOUBLE_EQ(state_energy(*calc, calc->current_states[0]), -1.5 * (2.0 + 1.0));
}

TEST(EnergyTerms, MsdIsTheWeightedMeanSquareDisplacementOfItsElement) {
    ScopedWorkFolder folder;
    // Only the Cu term has atoms; the O atom belongs to neither term.
    auto calc = run_with_terms({{"Cu", 0, 0, 0}, {"Cu", 3, 0, 0}, {"O", 6, 0, 0}}, "msd Cu 2.0\nmsd Fe 1.0");
    State& state = calc->current_states[0];
    // Cu atom 0 moves by (0.3, 0.4), a squared distance of 0.25; averaged over the two Cu atoms
    // and weighted by 2.0, this gives 0.25.
    set_atom_position(state, {"", 0.3, 0.4, 0}, 0, 0);
    // Moving the O atom changes nothing, as no term covers O.
    set_atom_position(state, {"", 7, 0, 0}, 0, 2);
    EXPECT_DOUBLE_EQ(state_energy(*calc, state), 2.0 * 0.25 / 2) << "Fe has no atoms and adds 0, not NaN";
    EXPECT_FALSE(state.violated);
}

// Distances raised to a power that overflows, or a sum of terms beyond what the objective can hold: the
// first such energy ends the run naming the term, once, however many threads meet it.
TEST(EnergyTerms, AnEnergyThatIsNoUsableNumberEndsTheRunNamingItsTerm) {
    ScopedWorkFolder folder;
    const std::vector<Atom> atoms{{"Cu", 0, 0, 0}, {"Cu", 3, 0, 0}};
    // Each pair holds the definitions and the opening of the message expected; the second case
    // makes the term numbered 2 by putting an msd term first.
    const std::pair<const char*, std::string> cases[] = {
        {"manybody Cu Cu 1.0 1.0 -1000 1.5 4.0",
         "ERROR: ENERGY TERM 1 OF energy.txt (manybody Cu Cu 1 1 -1000 1.5 4), STRUCTURE 0, GIVES A STATE THE ENERGY "
         "-inf, BEYOND 1e+100 IN SIZE: choose exponents and factors that keep the term finite at the distances the "
         "atoms reach!\n"},
        {"msd Cu 1\nlennard -1000 6 Cu Cu 1 1 0.5 5", "ERROR: ENERGY TERM 2 OF energy.txt (lennard -1000 6 Cu Cu 1 1 "
                                                      "0.5 5), STRUCTURE 0, GIVES A STATE THE ENERGY inf, BEYOND"},
        // 3^220 from each end of the pair: finite, but times Energy_weight it would not be.
        {"lennard -220 6 Cu Cu 1 0 0.5 5", "ERROR: ENERGY TERM 1 OF energy.txt (lennard -220 6 Cu Cu 1 0 0.5 5), "
                                           "STRUCTURE 0, GIVES A STATE THE ENERGY 1.85228e+105"},
    };
    for (const auto& [definitions, message] : cases) {
        auto calc = run_with_terms(atoms, definitions);
        // Eight states on the same starting geometry, so every state meets the same unusable
        // energy.
        calc->current_states.resize(8);
        for (State& state : calc->current_states) init_state(state, 0, 1, calc->structures.data());
        CaptureStdout capture;
        EXPECT_EQ(exit_code_of([&] {
                      // share_out runs the eight evaluations on 4 threads, so several threads
                      // reach the bad term at nearly the same time.
                      share_out(4, 0, 8, [&](std::int32_t s, std::int32_t) { state_energy(*calc, calc->current_states[s]); });
                  }),
                  1);
        // The message must start the output.
        EXPECT_EQ(capture.text().rfind(message, 0), 0u) << capture.text();
        // No second ERROR may follow it, so only one of the threads reports.
        EXPECT_EQ(capture.text().find("ERROR", 1), std::string::npos) << capture.text();
    }
    // 3^150 is about 3.7e71 from each end of the pair, twice that in all, which stays well below
    // the 1e100 limit.
    auto calc = run_with_terms(atoms, "lennard -150 6 Cu Cu 1 0 0.5 5");
    EXPECT_DOUBLE_EQ(state_energy(*calc, calc->current_states[0]), 2 * std::pow(3.0, 150)) << "within bounds";
}
