/*
 * Tests the population machinery of the optimisation: Metropolis sweeps with annealing and step
 * adaptation, running means that set the objective normaliser and the spectrum weights, per-state
 * path tables kept, copied, moved or updated instead of rebuilt, evolutionary selection and
 * competition, progress reports, the stop test, starting states, energy terms on real paths and
 * memory estimates. Most tests build a CopperModel, run a full evaluation pass, set iteration 1
 * and then call sweeps, selections and passes directly. Use of random numbers is checked by
 * replaying the generator. Kept tables are compared with tables rebuilt after forget_all_tables,
 * either bit for bit or within 1e-12 relative.
 */
#include "control/mt.hpp"
#include "optimisation/copper_model.hpp"
#include "optimisation/population/energy_terms.hpp"
#include "optimisation/population/evaluation.hpp"
#include "optimisation/population/evolution.hpp"
#include "optimisation/run/main_loop.hpp"
#include "optimisation/population/memory_estimate.hpp"
#include "optimisation/population/moves.hpp"
#include "theory/clusters/clustering.hpp"
#include "theory/sums/cluster_sums.hpp"
#include "theory/sums/member_terms.hpp"
#include "theory/sums/shared_refresh.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Number of uniform draws that took the generator from `before` to `after`.
int draws_between(const MersenneTwister& before, const MersenneTwister& after) {
    // Tries n = 0, 1, 2 and so on uniform draws on a copy of `before` and compares four 32-bit
    // outputs with a copy of `after`; four equal outputs are taken as the same position.
    for (int n = 0; n < 100000; ++n) {
        MersenneTwister probe = before;
        for (int k = 0; k < n; ++k) probe.genrand_real2();
        MersenneTwister target = after;
        bool same = true;
        for (int k = 0; k < 4 && same; ++k) same = probe.genrand_int32() == target.genrand_int32();
        if (same) return n;
    }
    // No match below 100000 draws gives -1, which fails every count it is compared with.
    return -1;
}

void full_pass(CopperModel& model) {
    CaptureStdout quiet;
    // Both state indices -1 evaluate all the states, whereas the kept-tables tests below pass a
    // single index to evaluate one state.
    evaluate_states(*model.calc, true, true, true, true, true, -1, -1);
}

// A model after its first full pass, at iteration 1 of the main loop.
void start_main_loop(CopperModel& model) {
    full_pass(model);
    // Iteration 1 is the first iteration of the main loop; the annealing schedule and the running
    // means read their position from it.
    model.calc->iteration = 1;
}

// Flattens what a sweep may change: each state's chi grid, residual, energy and the x and y of its
// atoms, then the normaliser, so equal vectors mean nothing moved.
std::vector<double> population_numbers(CopperModel& model) {
    std::vector<double> numbers;
    for (const State& state : model.calc->current_states) {
        numbers.insert(numbers.end(), state.spectra[0].chi_grid.begin(), state.spectra[0].chi_grid.end());
        numbers.push_back(state.residual);
        numbers.push_back(state.energy);
        for (int k = 0; k < state.atom_count; ++k) {
            numbers.push_back(state.atoms[static_cast<std::size_t>(k)].x);
            numbers.push_back(state.atoms[static_cast<std::size_t>(k)].y);
        }
    }
    numbers.push_back(model.calc->objective_normaliser);
    return numbers;
}

// The running means and spectrum weights as a sweep in which every move was kept should have left them,
// replayed from the changes between the current and the backup states; each state's residual must be
// weighed with the spectrum weights as they stood before its move.
struct Means {
    double normaliser = 0.0;
    // One running mean of the absolute residual change per spectrum.
    std::vector<double> spectrum_means;
    // Spectrum weights, the normalised inverses of those means.
    std::vector<double> weights;
};

// first_move is the index n, within the run, of state 0's move in this sweep; state i's move is n
// + i.
Means replay_kept_moves(const Calculation& calc, Means means, long long first_move) {
    for (std::size_t i = 0; i < calc.current_states.size(); ++i) {
        const State& now = calc.current_states[i];
        const State& before = calc.backup_states[i];
        double weighted = 0.0;
        // The residual must be the weighted sum under the weights as they stood before this move;
        // they are updated only after it.
        for (std::size_t s = 0; s < means.weights.size(); ++s) weighted += now.spectra[s].residual * means.weights[s];
        EXPECT_NEAR(now.residual, weighted, 1e-12 * weighted) << "state " << i;
        const long long n = first_move + static_cast<long long>(i);
        const double change = std::abs(now.residual - before.residual);
        // A running mean over n moves, ((n - 1) m + c) / n, which starts from this change at n = 0
        // or while the mean is 0: with m = 0.2 and c = 0.6 at n = 4 it gives (3 * 0.2 + 0.6) / 4 =
        // 0.3.
        means.normaliser = (n == 0 || means.normaliser == 0) ? change : ((n - 1) * means.normaliser + change) / n;
        double inverse_sum = 0.0;
        for (std::size_t s = 0; s < means.weights.size(); ++s) {
            const double c = std::abs(now.spectra[s].residual - before.spectra[s].residual);
            // The spectrum means restart only at n = 0, not at a zero mean as the normaliser does.
            means.spectrum_means[s] = n == 0 ? c : ((n - 1) * means.spectrum_means[s] + c) / n;
            inverse_sum += 1.0 / means.spectrum_means[s];
        }
        // At n = 0 the weights keep their old values; from the second move of the run on they
        // follow the means.
        if (n == 0) continue;
        // The weight of spectrum s is (1 / m_s) divided by the sum of 1 / m: means of 0.1 and 0.3
        // give 10 / 13.33 = 0.75 and 0.25.
        for (std::size_t s = 0; s < means.weights.size(); ++s) means.weights[s] = (1.0 / means.spectrum_means[s]) / inverse_sum;
    }
    return means;
}

void expect_means(const Calculation& calc, const Means& expected) {
    // The means are compared relative to their size; the weights lie between 0 and 1 and get an
    // absolute tolerance.
    EXPECT_NEAR(calc.objective_normaliser, expected.normaliser, 1e-12 * expected.normaliser);
    for (std::size_t s = 0; s < expected.weights.size(); ++s) {
        EXPECT_NEAR(calc.spectra[s].mean_residual_change, expected.spectrum_means[s], 1e-12 * expected.spectrum_means[s]) << s;
        EXPECT_NEAR(calc.spectrum_parameters[s].doubles[SpectrumDoubleKey::Spectrum_weight], expected.weights[s], 1e-12) << s;
    }
}

std::string fixed(double value, int precision = 6) {
    std::ostringstream text;
    // Fixed-point text with six places by default, so the expected report lines match the printed
    // ones.
    text << std::fixed << std::setprecision(precision) << value;
    return text.str();
}

}  // namespace

TEST(Annealing, TheLogFactorFallsFromTheRateToFrozeInAlsoForRatesOfOneAndAbove) {
    CopperModel model("Move_type one\nMaximal_displacement 5\nMaximal_step_length 0.05\nadjust_acceptance 1\n");
    start_main_loop(model);
    Calculation& calc = *model.calc;
    struct Case {
        double rate;
        int t;
        double log_factor;
    };
    // The log factor is log(rate * (1 - t / 1500)), and -1e100 once t reaches Froze_in or the rate
    // is not positive: rate 0.8 at t = 1 gives log(0.8 - 0.8 / 1500), rate 2 at t = 750 gives log
    // 1 = 0.
    for (const Case& c : {Case{0.8, 1, std::log(0.8 - 0.8 / 1500)}, Case{1.0, 750, std::log(0.5)}, Case{2.0, 750, 0.0},
                          Case{1.0, 1499, std::log(1.0 / 1500)}, Case{1.0, 1500, -1e100}, Case{0.8, 2000, -1e100},
                          Case{0.0, 1, -1e100}, Case{-0.5, 1, -1e100}}) {
        calc.parameters.doubles[DoubleKey::Acceptance_rate] = c.rate;
        calc.iteration = c.t;
        run_metropolis_sweep(calc);
        EXPECT_NEAR(calc.log_acceptance, c.log_factor, 1e-9) << c.rate << " at " << c.t;
    }
    // Halfway to Froze_in with a rate of 1 a worse move passes the test with probability 0.5^dO.
    calc.parameters.doubles[DoubleKey::Acceptance_rate] = 1.0;
    calc.accepted_by_test = 0;
    // Five sweeps at the halfway point, with the count of test acceptances reset before them.
    for (int sweep = 0; sweep < 5; ++sweep) {
        calc.iteration = 750;
        run_metropolis_sweep(calc);
    }
    EXPECT_GT(calc.accepted_by_test, 0);
}

TEST(MetropolisSweep, OneAtomMovesDrawFourNumbersPerStructureAndOneToAccept) {
    CopperModel model("Move_type one\nMaximal_displacement 5\n");
    start_main_loop(model);
    const MersenneTwister before = model.calc->random;
    run_metropolis_sweep(*model.calc);
    // Four states, each drawing four numbers for its move and one for the acceptance test.
    EXPECT_EQ(draws_between(before, model.calc->random), 4 * (4 + 1));

    // Turning on adjust_weights adds one draw per state, and with a single structure the structure
    // weight stays 1.
    model.calc->parameters.bools[BoolKey::adjust_weights] = true;
    const MersenneTwister again = model.calc->random;
    run_metropolis_sweep(*model.calc);
    EXPECT_EQ(draws_between(again, model.calc->random), 4 * (5 + 1));
    for (const State& state : model.calc->current_states) EXPECT_DOUBLE_EQ(state.weights[0], 1.0);
}

TEST(MetropolisSweep, AStateLeftOutsideItsBoxDrawsNoAcceptanceNumberAndGoesBack) {
    // A box of 0 admits no displacement at all: every move is pulled back 100 times and stays outside.
    CopperModel model("Move_type one\nMaximal_displacement 0\nInitial_displacement 0\n");
    start_main_loop(model);
    const std::vector<double> before = population_numbers(model);
    const MersenneTwister generator = model.calc->random;
    run_metropolis_sweep(*model.calc);
    // Four draws per state for the move and none for acceptance, since the move breaks the box.
    EXPECT_EQ(draws_between(generator, model.calc->random), 4 * 4);
    // Every state is back where it was, its chi grid, residual and energy included.
    EXPECT_EQ(population_numbers(model), before);
    EXPECT_EQ(model.calc->objective_normaliser, 0.0) << "no move was evaluated";
}

TEST(MetropolisSweep, WithoutAcceptanceOnlyBetterOrEqualMovesAreKept) {
    CopperModel model("Move_type one\nMaximal_displacement 5\nAcceptance_rate 0\nadjust_acceptance 0\n"
                      "Maximal_step_length 0.05\n");
    start_main_loop(model);
    // A rate of 0 without adjust_acceptance gives the factor -1e100 from the start.
    EXPECT_EQ(model.calc->log_acceptance, -1e100);
    run_metropolis_sweep(*model.calc);  // sets the objective normaliser from the first move
    ASSERT_GT(model.calc->objective_normaliser, 0.0);
    for (int sweep = 0; sweep < 5; ++sweep) {
        ++model.calc->iteration;
        std::vector<double> before;
        for (const State& state : model.calc->current_states) before.push_back(state.residual);
        run_metropolis_sweep(*model.calc);
        // No state's residual may rise in a sweep, since worse moves can never pass.
        for (int i = 0; i < 4; ++i) EXPECT_LE(model.state(i).residual, before[static_cast<std::size_t>(i)]) << sweep;
    }
    EXPECT_EQ(model.calc->accepted_by_test, 0);
    // Every move that was kept was kept without the test.
    EXPECT_GT(model.calc->accepted_without_test, 0);
}

// Every state's tables on every edge made from scratch by the next pass.
void forget_all_tables(CopperModel& model) {
    for (int e = 0; e < model.calc->absorber_edge_count; ++e) {
        // Each edge's loop hands forget_state_tables model.finder(e) for every state slot.
        for (int s = 0; s < static_cast<int>(model.calc->current_states.size()); ++s) forget_state_tables(model.finder(e), s);
    }
}

// What a pass leaves in the tables of every state: member clusters and counts, statistics and sums.
struct PassTables {
    // Member cluster indices and counts, followed by the nearest and farthest member indices from
    // the statistics.
    std::vector<std::int32_t> clusters;
    std::vector<double> statistics;
    std::vector<double> sums;
    // The chi grid of spectrum 0 for every state.
    std::vector<double> chi;
    std::vector<DescriptorSum> descriptor_sums;  // exact, whatever the order of the additions
};

PassTables pass_tables(CopperModel& model) {
    PassTables tables;
    // Walks each path's per-state sums in path order, then state order, so equal tables give equal
    // vectors element for element.
    for (const Path& path : model.finder().paths) {
        for (const PathSums& sums : path.sums) {
            tables.clusters.insert(tables.clusters.end(), sums.member_cluster.begin(), sums.member_cluster.end());
            tables.clusters.insert(tables.clusters.end(), sums.counts.begin(), sums.counts.end());
            tables.descriptor_sums.insert(tables.descriptor_sums.end(), sums.descriptor_sums.begin(),
                                          sums.descriptor_sums.end());
            for (const ClusterStateStatistics& found : sums.statistics) {
                tables.statistics.insert(tables.statistics.end(), {found.spread, found.smallest_distance,
                                                                   found.largest_distance, found.nearest[0],
                                                                   found.farthest[0]});
                tables.clusters.insert(tables.clusters.end(), {found.nearest_member, found.farthest_member});
            }
            tables.sums.insert(tables.sums.end(), sums.sine.begin(), sums.sine.end());
            tables.sums.insert(tables.sums.end(), sums.cosine.begin(), sums.cosine.end());
        }
    }
    for (const State& state : model.calc->current_states)
        tables.chi.insert(tables.chi.end(), state.spectra[0].chi_grid.begin(), state.spectra[0].chi_grid.end());
    return tables;
}

// Tables made two ways that must hold the same numbers, bit for bit.
void expect_identical_tables(const PassTables& a, const PassTables& b, const std::string& label) {
    // Integer tables and statistics must match exactly, as must the sums and the chi.
    EXPECT_EQ(a.clusters, b.clusters) << label;
    EXPECT_EQ(a.statistics, b.statistics) << label;
    // DescriptorSum is compared with == only, with no tolerance.
    EXPECT_TRUE(a.descriptor_sums == b.descriptor_sums) << label;
    EXPECT_EQ(a.sums, b.sums) << label;
    EXPECT_EQ(a.chi, b.chi) << label;
}

std::vector<double> flat(const std::vector<Vec3>& points) {
    // Vec3 points flattened into x, y and z numbers so that vectors of them can be compared with
    // EXPECT_EQ.
    std::vector<double> numbers;
    for (const Vec3& p : points) numbers.insert(numbers.end(), {p.x, p.y, p.z});
    return numbers;
}

// Kept tables against tables made from scratch: the same clusters and statistics (the distances are the
// same numbers), sums and chi the same up to the order of the additions.
void expect_same_as_from_scratch(CopperModel& model, bool full) {
    CaptureStdout quiet;
    // Every state is marked for evaluation so that each one's kept tables are brought up to date
    // first.
    for (State& state : model.calc->current_states) state.needs_evaluation = true;
    evaluate_states(*model.calc, false, false, true, true, true, -1, -1);
    const PassTables kept = pass_tables(model);
    // Forgetting the tables makes the second pass build every state's tables from scratch.
    forget_all_tables(model);
    for (State& state : model.calc->current_states) state.needs_evaluation = true;
    evaluate_states(*model.calc, false, false, true, true, true, -1, -1);
    const PassTables made = pass_tables(model);
    EXPECT_EQ(kept.clusters, made.clusters);
    EXPECT_EQ(kept.statistics, made.statistics);
    EXPECT_TRUE(kept.descriptor_sums == made.descriptor_sums) << "descriptor sums kept through moves are exact";
    // Sums and chi are compared through their largest gap, measured against the largest magnitude
    // of the values made from scratch.
    for (const auto& [a, b] : {std::pair{&kept.sums, &made.sums}, std::pair{&kept.chi, &made.chi}}) {
        ASSERT_EQ(a->size(), b->size());
        double largest = 0.0, gap = 0.0;
        for (std::size_t i = 0; i < a->size(); ++i) {
            largest = std::max(largest, std::abs((*b)[i]));
            gap = std::max(gap, std::abs((*a)[i] - (*b)[i]));
        }
        // With full set the gap must be 0; otherwise it must stay below 1e-12 of the largest
        // value.
        if (full) {
            EXPECT_EQ(gap, 0.0);
        } else {
            EXPECT_LT(gap, 1e-12 * largest);
        }
    }
}

// Thousands of one-atom moves, each evaluated through the chains of its atom only, against evaluations
// of the same states from scratch.
TEST(MetropolisSweep, IncrementalEvaluationsAgreeWithFullOnes) {
    CopperModel model("Move_type one\nMaximal_displacement 5\nMaximal_step_length 0.05\n");
    start_main_loop(model);
    // 500 sweeps of four one-atom moves each, with the iteration advanced after every sweep.
    for (int sweep = 0; sweep < 500; ++sweep) {
        run_metropolis_sweep(*model.calc);
        ++model.calc->iteration;
    }
    // 403 numbers per chi grid, copied before the tables are forgotten.
    std::vector<std::array<double, 403>> incremental;
    std::vector<double> residuals;
    for (const State& state : model.calc->current_states) {
        incremental.push_back(state.spectra[0].chi_grid);
        residuals.push_back(state.residual);
    }
    CaptureStdout quiet;
    forget_all_tables(model);
    // A pass from scratch over the same states.
    evaluate_states(*model.calc, false, false, true, true, true, -1, -1);
    for (int i = 0; i < 4; ++i) {
        double largest = 0.0, gap = 0.0;
        for (std::size_t j = 0; j < 403; ++j) {
            largest = std::max(largest, std::abs(incremental[i][j]));
            gap = std::max(gap, std::abs(incremental[i][j] - model.state(i).spectra[0].chi_grid[j]));
        }
        // The chi gap, relative to the largest chi value, must be under 1e-10.
        EXPECT_LT(gap / largest, 1e-10) << "state " << i;
        EXPECT_NEAR(residuals[static_cast<std::size_t>(i)], model.state(i).residual, 1e-10 * residuals[static_cast<std::size_t>(i)]);
    }
}

TEST(KeptTables, AStateCopiedToAnotherSlotTakesItsTablesAndANearOneIsUpdatedFromThem) {
    CopperModel model("Move_type one\nMaximal_displacement 5\nMaximal_step_length 0.05\n");
    start_main_loop(model);
    Calculation& calc = *model.calc;
    Pathfinder& finder = model.finder();
    // States 1 and 2 become copies of state 0, and state 2 then differs by one atom's x.
    copy_state(model.state(0), model.state(1));
    copy_state(model.state(0), model.state(2));
    model.state(2).atoms[3].x += 0.01;
    // adopt_matching_tables gives each slot tables to start from: a copy of state 0's for the
    // equal state 1, and state 0's for the near state 2, to be updated.
    adopt_matching_tables(calc);
    // Nothing remains set aside once the slots have been served.
    ASSERT_TRUE(finder.set_aside.empty());
    for (const Path& path : finder.paths) {
        EXPECT_EQ(path.sums[1].sine, path.sums[0].sine) << "an equal state's tables, copied";
        EXPECT_EQ(path.sums[2].member_cluster, path.sums[0].member_cluster);
    }
    EXPECT_EQ(flat(finder.state_tables[2].displacements), flat(finder.state_tables[0].displacements))
        << "the tables of the state one atom away, to be updated";
    expect_same_as_from_scratch(model, false);

    // Tables set aside (a slot taken by a child) serve the state that comes back to another slot.
    const std::vector<Vec3> displacements = finder.state_tables[3].displacements;
    const std::vector<double> sine = finder.paths[0].sums[3].sine;
    const State kept = model.state(3);
    // State 3's tables are set aside before its slot is overwritten with state 0, and the old
    // state 3 is written into slot 1.
    set_aside_state_tables(calc, 3);
    copy_state(model.state(0), model.state(3));
    copy_state(kept, model.state(1));
    adopt_matching_tables(calc);
    // Slot 1 takes the tables that were set aside.
    EXPECT_EQ(flat(finder.state_tables[1].displacements), flat(displacements));
    EXPECT_EQ(finder.paths[0].sums[1].sine, sine);
    expect_same_as_from_scratch(model, false);

    // Tables set aside that two states take go to both (moved to neither).
    set_aside_state_tables(calc, 1);
    // Slot 1 is given state 0 and evaluated alone (index 1), so its tables are made from its new
    // state.
    copy_state(model.state(0), model.state(1));
    {
        CaptureStdout quiet;
        evaluate_states(calc, false, false, true, true, true, 1, -1);
    }
    // The kept state goes into two slots at once.
    copy_state(kept, model.state(2));
    copy_state(kept, model.state(3));
    adopt_matching_tables(calc);
    for (const std::size_t s : {2, 3}) {
        EXPECT_EQ(flat(finder.state_tables[s].displacements), flat(displacements)) << s;
        EXPECT_EQ(finder.paths[0].sums[s].sine, sine) << s;
    }
    expect_same_as_from_scratch(model, false);

    // Two states that change slots take each other's tables (each slot's tables go to one slot only and
    // the slot is given others: they move instead of being copied).
    model.state(3).atoms[5].y += 0.02;
    // State 3 has one atom moved, so it no longer equals state 2, which also holds the kept state.
    adopt_matching_tables(calc);
    expect_same_as_from_scratch(model, false);
    const std::vector<Vec3> first = finder.state_tables[1].displacements;
    const std::vector<Vec3> fourth = finder.state_tables[3].displacements;
    const std::vector<double> first_sine = finder.paths[0].sums[1].sine;
    const State state_1 = model.state(1);
    // Slots 1 and 3 swap their states.
    copy_state(model.state(3), model.state(1));
    copy_state(state_1, model.state(3));
    adopt_matching_tables(calc);
    // Each slot takes the other's tables, so the displacements are exchanged.
    EXPECT_EQ(flat(finder.state_tables[1].displacements), flat(fourth));
    EXPECT_EQ(flat(finder.state_tables[3].displacements), flat(first));
    EXPECT_EQ(finder.paths[0].sums[3].sine, first_sine);
    expect_same_as_from_scratch(model, false);

    // A slot whose state stays keeps its tables when one other slot takes them.
    const std::vector<double> third_sine = finder.paths[0].sums[2].sine;
    // State 1 becomes a copy of state 2, which stays where it is.
    copy_state(model.state(2), model.state(1));
    adopt_matching_tables(calc);
    EXPECT_EQ(finder.paths[0].sums[2].sine, third_sine);
    EXPECT_EQ(finder.paths[0].sums[1].sine, third_sine);
    // state_tables_hold confirms that slot 2 still holds tables for slot 1's displacements.
    EXPECT_TRUE(state_tables_hold(finder, 2, finder.state_tables[1].displacements));
}

TEST(KeptTables, SelectionsAndFullPassesKeepTablesThatAgreeWithTablesMadeFromScratch) {
    // Each run is made with and without the competition between parents and children.
    for (const char* competition : {"0", "1"}) {
        CopperModel model(std::string("Move_type one\nMaximal_displacement 5\nMaximal_step_length 0.05\n"
                                      "parent_children_competion ") + competition + "\n");
        start_main_loop(model);
        for (int iteration = 0; iteration < 6; ++iteration) {
            CaptureStdout quiet;
            // Each of six iterations selects, sweeps and advances, with the tables kept
            // throughout.
            select_parents_roulette(*model.calc);
            run_metropolis_sweep(*model.calc);
            ++model.calc->iteration;
        }
        expect_same_as_from_scratch(model, false);
    }
}

TEST(KeptTables, APassAfterNewCentroidsMovesTheMembersThatChangeClusterAsAPassFromScratchPlacesThem) {
    CopperModel model("Move_type one\nMaximal_displacement 5\n");
    start_main_loop(model);
    // Every cluster split in two: the next pass moves members into the copies.
    for (Path& path : model.finder().paths) {
        // A precision of 0 lets split_wide_clusters split every cluster.
        path.clustering_precision = 0.0;
        split_wide_clusters(path);
    }
    {
        CaptureStdout quiet;
        // A pass with the second flag set, as in the re-clustering passes elsewhere, moves members
        // into the new clusters.
        evaluate_states(*model.calc, false, true, true, true, true, -1, -1);
    }
    int moved = 0;
    for (const Path& path : model.finder().paths) {
        for (const PathSums& sums : path.sums)
            moved += static_cast<int>(std::count_if(sums.member_cluster.begin(), sums.member_cluster.end(),
                                                    [&path](std::int32_t u) { return u >= path.cluster_count / 2; }));
    }
    EXPECT_GT(moved, 0) << "members moved to the copies";
    expect_same_as_from_scratch(model, false);
}

// The two children of a crossed pair, each updated from its own parent's tables, are updated together
// (the chains they both have, the other way round, walked and their terms made once): each child's tables
// are those its own update gives, bit for bit, with one cluster per path or several.
TEST(KeptTables, CrossedChildrenUpdatedTogetherHoldTheTablesEachGetsUpdatedAlone) {
    for (const bool split : {false, true}) {
        // Both arms build the same model from the same text, so their tables can differ only in
        // how the children were updated.
        const auto crossed_pair = [split](bool together) {
            CopperModel model("Move_type one\nMaximal_displacement 5\n");
            start_main_loop(model);
            Calculation& calc = *model.calc;
            CaptureStdout quiet;
            if (split) {
                for (Path& path : model.finder().paths) {
                    path.clustering_precision = 0.0;
                    split_wide_clusters(path);
                }
                // With split clusters, a pass after the split is needed before the parents are
                // made.
                evaluate_states(calc, false, true, true, true, true, -1, -1);
            }
            // Parents six atoms apart, their tables made.
            copy_state(model.state(0), model.state(1));
            // Six atoms of state 1 are shifted in x and z.
            for (const int k : {1, 3, 5, 7, 9, 11}) {
                model.state(1).atoms[static_cast<std::size_t>(k)].x += 0.04;
                model.state(1).atoms[static_cast<std::size_t>(k)].z -= 0.03;
            }
            evaluate_states(calc, false, false, true, true, true, -1, -1);
            // Children that swap three of those atoms: chains of these only are swapped, chains that also hold
            // one of the other three are the children's own.
            State first = model.state(0), second = model.state(1);
            // Swapping atoms 1, 5 and 9 leaves each child with three of the six shifted atoms.
            for (const int k : {1, 5, 9}) std::swap(first.atoms[static_cast<std::size_t>(k)], second.atoms[static_cast<std::size_t>(k)]);
            copy_state(first, model.state(0));
            copy_state(second, model.state(1));
            // Together, one pass covers both children; alone, state 0 and then state 1 are
            // evaluated by index.
            if (together) {
                evaluate_states(calc, false, false, true, true, true, -1, -1);
            } else {
                evaluate_states(calc, false, false, true, true, true, 0, -1);
                evaluate_states(calc, false, false, true, true, true, 1, -1);
            }
            // A final pass over all states in both arms, so that they end in the same way.
            evaluate_states(calc, false, false, true, true, true, -1, -1);
            return pass_tables(model);
        };
        expect_identical_tables(crossed_pair(true), crossed_pair(false), split ? "split" : "one cluster per path");
    }
}

// States whose tables follow new centroids together (each member placed once for all the states that
// have its atoms where they are) hold the tables each gets when refreshed alone, bit for bit: with the
// direct sums and with the series (which every state makes alone), the members changing cluster or not.
TEST(KeptTables, StatesRefreshedTogetherHoldTheTablesEachGetsRefreshedAlone) {
    for (const char* accuracy : {"-1", "6"}) {
        const auto refreshed = [accuracy](bool together) {
            // Expansion_accuracy -1 for the direct sums, 6 for the series.
            CopperModel model(std::string("Move_type one\nMaximal_displacement 5\nExpansion_accuracy ") + accuracy + "\n");
            start_main_loop(model);
            Calculation& calc = *model.calc;
            Pathfinder& finder = model.finder();
            CaptureStdout quiet;
            for (Path& path : finder.paths) {
                path.clustering_precision = 0.0;
                split_wide_clusters(path);
            }
            // Copies of state 0 that moved two atoms each: most of their chains are state 0's.
            for (int s = 1; s < 4; ++s) {
                copy_state(model.state(0), model.state(s));
                // State s moves atoms s and 2s + 3: atoms 1 and 5, 2 and 7, 3 and 9.
                for (const int k : {s, 2 * s + 3}) model.state(s).atoms[static_cast<std::size_t>(k)].y += 0.02 * s;
            }
            evaluate_states(calc, false, true, true, true, true, -1, -1);
            // New centroids on every path but the first: the first two clusters trade places, so that their
            // members change cluster.
            for (std::size_t p = 1; p < finder.paths.size(); ++p) {
                Path& path = finder.paths[p];
                // Only paths with at least two clusters can have them trade places.
                if (path.clusters.size() >= 2) std::swap(path.clusters[0].centroid, path.clusters[1].centroid);
                ++path.centroids;
            }
            // The first path's statistics out of date, as a sweep leaves them.
            for (int s = 0; s < 4; ++s) finder.paths[0].sums[static_cast<std::size_t>(s)].statistics_current = false;
            const double expansion_accuracy = std::stod(accuracy);
            SumsScratch scratch;
            if (together) {
                SharedRefresh plan;
                // The plan covers states 0 to 3, the members are placed chunk by chunk, and then
                // each path is finished for slots [0, 3) and [3, 4).
                plan_shared_refresh(finder, {0, 1, 2, 3}, expansion_accuracy, plan);
                PlacingScratch placing;
                for (std::size_t c = 0; c < plan.chunks.size(); ++c) place_members_of_chunk(finder, plan, c, placing);
                // Slots finished three side by side and one alone.
                for (const auto& [first, end] : {std::pair<std::size_t, std::size_t>{0, 3}, {3, 4}}) {
                    for (std::size_t p = 0; p < finder.paths.size(); ++p)
                        finish_path_refresh(finder, plan, first, end, static_cast<std::int32_t>(p), expansion_accuracy, scratch);
                }
            } else {
                for (int s = 0; s < 4; ++s) {
                    // The alternative: each state's paths refreshed one at a time.
                    for (Path& path : finder.paths) refresh_path_sums(finder, path, s, expansion_accuracy, scratch);
                }
            }
            return pass_tables(model);
        };
        expect_identical_tables(refreshed(true), refreshed(false), accuracy);
    }
}

// The rest is made in pieces of the grid on the threads, with the direct sums and with the series.
TEST(KeptTables, SumsOnThePointsInUseAreThoseOfTheWholeGridAndTheRestIsMadeWhenAsked) {
    // Pairs of expansion accuracy and thread count.
    for (const auto& [accuracy, threads] : {std::pair<const char*, const char*>{"-1", "2"}, {"-1", "5"}, {"6", "3"}}) {
        SCOPED_TRACE(std::string("accuracy ") + accuracy + ", threads " + threads);
        CopperModel model(std::string("Move_type one\nMaximal_displacement 5\nExpansion_accuracy ") + accuracy +
                          "\nNumber_of_threads " + threads + "\n");
        start_main_loop(model);
        Calculation& calc = *model.calc;
        const PassTables whole = pass_tables(model);
        forget_all_tables(model);
        // From here on the sums are kept only on the grid points the fit uses.
        keep_sums_on_points_in_use(calc);
        ASSERT_EQ(model.finder().first_point, 38) << "k 2..12 leaves the points below k 1.9 out";
        ASSERT_EQ(model.finder().end_point, 243) << "and those above k 12.1";
        for (State& state : calc.current_states) state.needs_evaluation = true;
        {
            CaptureStdout quiet;
            evaluate_states(calc, false, false, true, true, true, -1, -1);
        }
        const std::array<double, 403>& chi = model.state(1).spectra[0].chi_grid;
        const int first = model.finder().first_point;
        const int end = model.finder().end_point;
        for (int i = 0; i < path_chi_points; ++i) {
            // whole.chi holds 403 numbers per state: state 1's start at index 403, and grid point
            // i sits at i + 1.
            const double expected = whole.chi[403 + static_cast<std::size_t>(i) + 1];
            if (i >= first && i < end) {
                EXPECT_EQ(chi[static_cast<std::size_t>(i) + 1], expected) << i;
            } else {
                EXPECT_TRUE(std::isnan(chi[static_cast<std::size_t>(i) + 1])) << i << ": no number where none was made";
            }
        }
        // complete_state_chi fills in the rest of state 1's points.
        complete_state_chi(calc, 1);
        for (int i = 0; i < path_chi_points; ++i)
            EXPECT_EQ(chi[static_cast<std::size_t>(i) + 1], whole.chi[403 + static_cast<std::size_t>(i) + 1]) << i;
        keep_sums_on_whole_grid(calc);
        EXPECT_EQ(pass_tables(model).sums, whole.sums) << "every state completed, the same numbers";
    }
}

// The full pass finds the new centroids from what each state's tables keep of its clusters; a walk over
// every member chain of every state finds the same numbers.
TEST(KeptTables, ReclusteringFromTheStatesSumsFindsTheCentroidsOfAWalkOverEveryMember) {
    std::vector<std::vector<double>> centroids;
    // With walk false the tables are kept; with walk true they are forgotten, so the pass walks
    // every member chain.
    for (const bool walk : {false, true}) {
        CopperModel model("Move_type one\nMaximal_displacement 5\nMaximal_step_length 0.05\n");
        start_main_loop(model);
        for (int sweep = 0; sweep < 3; ++sweep) {
            run_metropolis_sweep(*model.calc);
            ++model.calc->iteration;
        }
        if (walk) forget_all_tables(model);
        {
            CaptureStdout quiet;
            evaluate_states(*model.calc, false, true, true, true, true, -1, -1);
        }
        std::vector<double> numbers;
        for (const Path& path : model.finder().paths) {
            for (const Cluster& cluster : path.clusters) {
                numbers.insert(numbers.end(), cluster.centroid.begin(), cluster.centroid.end());
                // Cluster sizes and spreads must match as well as the centroids.
                numbers.push_back(cluster.member_count);
                numbers.push_back(cluster.spread);
            }
        }
        ASSERT_FALSE(numbers.empty());
        centroids.push_back(numbers);
    }
    EXPECT_EQ(centroids[0], centroids[1]);
}

// Sweeps, and selections whose crossed children are updated or rebuilt path by path on the threads, with
// a re-clustering pass every other iteration.
TEST(MetropolisSweep, SweepsSelectionsAndPassesAreTheSameForEveryThreadCount) {
    std::vector<std::vector<double>> results;
    for (const char* threads : {"1", "3", "8"}) {
        for (const char* moves : {"one", "move_all"}) {
            CopperModel model(std::string("Number_of_threads ") + threads + "\nMove_type " + moves +
                              "\nMaximal_displacement 5\nMaximal_step_length 0.05\n");
            start_main_loop(model);
            for (int sweep = 0; sweep < 4; ++sweep) {
                CaptureStdout quiet;
                select_parents_roulette(*model.calc);
                run_metropolis_sweep(*model.calc);
                // A re-clustering pass on every second iteration.
                if (sweep % 2 == 1) evaluate_states(*model.calc, false, true, true, true, true, -1, -1);
                ++model.calc->iteration;
            }
            results.push_back(population_numbers(model));
            for (const Path& path : model.finder().paths) {
                for (const Cluster& cluster : path.clusters)
                    results.back().insert(results.back().end(), cluster.centroid.begin(), cluster.centroid.end());
            }
        }
    }
    // The results alternate between one and move_all for each thread count, so each is compared
    // with the one-thread run of its move type.
    for (std::size_t r = 2; r < results.size(); ++r) EXPECT_EQ(results[r], results[r % 2]) << r;
}

TEST(RunningMeans, AnEvaluatedMoveAfterViolatedOnesStillSetsTheNormaliser) {
    CopperModel model("Move_type one\nMaximal_displacement 5\nMaximal_step_length 0.05\n");
    start_main_loop(model);
    // Iteration 7 puts the first evaluated move at an index well above 0.
    model.calc->iteration = 7;  // the first evaluated move is not move 0 of the run
    run_metropolis_sweep(*model.calc);
    EXPECT_GT(model.calc->objective_normaliser, 0.0);
    EXPECT_GT(model.calc->spectra[0].mean_residual_change, 0.0);
    // With one spectrum the weight stays 1.
    EXPECT_DOUBLE_EQ(model.calc->spectrum_parameters[0].doubles[SpectrumDoubleKey::Spectrum_weight], 1.0);
}

TEST(RunningMeans, SpectrumWeightsFollowTheMeanResidualChangesFromTheSecondMoveOfTheRun) {
    // An acceptance rate of 2 makes L positive early in the run and keeps every move, so that each
    // change can be read off afterwards.
    CopperModel model("Number_of_spectra 2\nk_min 2 3\nMove_type one\nMaximal_displacement 5\nMaximal_step_length 0.05\n"
                      "adjust_acceptance 1\nAcceptance_rate 2\n");
    start_main_loop(model);
    Calculation& calc = *model.calc;
    // The means start empty and the two spectra start with equal weights.
    Means expected{0.0, {0.0, 0.0}, {0.5, 0.5}};
    for (int sweep = 0; sweep < 2; ++sweep) {
        // At iteration k + 1, state i's move is move 4k + i of the run.
        run_metropolis_sweep(calc);
        ASSERT_EQ(calc.accepted_without_test + calc.accepted_by_test, 4 * (sweep + 1)) << "a move was not kept";
        // The first move of the run (n = 0) only starts the means: state 1 is still weighed (0.5, 0.5).
        expected = replay_kept_moves(calc, expected, 4 * sweep);
        expect_means(calc, expected);
        ++calc.iteration;
    }
    // The weights must drift clearly from 0.5 for the test to mean anything.
    EXPECT_GT(std::abs(expected.weights[0] - 0.5), 0.01) << "the spectra must differ for the weights to tell";

    // The first evaluated move comes late (the earlier ones broke a constraint, say): at n = 24 the
    // means of the spectra start from 0 as ((n - 1) 0 + c) / n, the normaliser from that move's change.
    calc.objective_normaliser = 0.0;
    // The spectrum means are reset as if nothing had been evaluated yet.
    for (int s = 0; s < 2; ++s) calc.spectra[static_cast<std::size_t>(s)].mean_residual_change = 0.0;
    calc.iteration = 7;
    run_metropolis_sweep(calc);
    // At iteration 7 the first move is 4 * (7 - 1) = 24, so the replay starts at n = 24.
    expected = replay_kept_moves(calc, Means{0.0, {0.0, 0.0}, expected.weights}, 24);
    expect_means(calc, expected);
}

TEST(StepAdaptation, GrowsByATenthUpToTheMaximalStepAndShrinksBelowATenthOfMovesAccepted) {
    auto calc = std::make_unique<Calculation>();
    set_parameter_defaults(*calc);
    calc->parameters.bools[BoolKey::adjust_step] = true;
    calc->parameters.ints[IntKey::time1] = 10;
    calc->parameters.ints[IntKey::Number_of_states] = 4;
    calc->parameters.doubles[DoubleKey::Maximal_step_length] = 0.01;
    calc->iteration = 10;
    // Sets a step and this period's move counts, adapts, and checks that both counts are reset.
    const auto adapted = [&](double step, int good, int bad) {
        calc->step_length = step;
        calc->accepted_without_test = good;
        calc->accepted_by_test = bad;
        adapt_step(*calc);
        EXPECT_EQ(calc->accepted_without_test + calc->accepted_by_test, 0);
        return calc->step_length;
    };
    // time1 10 times 4 states makes 40 moves; 4 accepted is a tenth, so the step grows to 0.005 *
    // 1.1.
    EXPECT_DOUBLE_EQ(adapted(0.005, 3, 1), 0.0055) << "4 of 40 moves";
    // 0.0095 * 1.1 = 0.01045 is capped at Maximal_step_length, 0.01.
    EXPECT_DOUBLE_EQ(adapted(0.0095, 40, 0), 0.01);
    EXPECT_DOUBLE_EQ(adapted(0.01, 40, 0), 0.01);
    // 3 of 40 is below a tenth, so the step shrinks: 0.0055 / 1.1 = 0.005.
    EXPECT_DOUBLE_EQ(adapted(0.0055, 2, 1), 0.005) << "3 of 40 moves";
    calc->iteration = 0;
    EXPECT_DOUBLE_EQ(adapted(0.005, 0, 0), 0.005) << "the report of the starting states";
    calc->iteration = 10;
    calc->parameters.bools[BoolKey::adjust_step] = false;
    // With adjust_step off the step stays as it is.
    EXPECT_DOUBLE_EQ(adapted(0.005, 0, 0), 0.005);
}

TEST(Objective, EnergyCountsOnlyWithAPositiveEnergyWeightAndNoNormaliserGivesAThousand) {
    auto calc = std::make_unique<Calculation>();
    set_parameter_defaults(*calc);
    calc->parameters.ints[IntKey::Number_of_states] = 2;
    calc->current_states.resize(2);
    calc->current_states[0].residual = 0.3;
    calc->current_states[0].energy = 2.0;
    calc->current_states[1].residual = 0.4;
    calc->current_states[1].energy = 0.0;
    const State& state = calc->current_states[0];
    double& energy_weight = calc->parameters.doubles[DoubleKey::Energy_weight];
    calc->objective_normaliser = 0.5;
    energy_weight = 0.1;
    // The objective is (residual + Energy_weight * energy) / normaliser: (0.3 + 0.1 * 2) / 0.5 =
    // 1.0, against (0.4 + 0) / 0.5 = 0.8 for state 1.
    EXPECT_DOUBLE_EQ(state_objective(*calc, state), 1.0);
    EXPECT_EQ(find_best_state(*calc), 1) << "the lower residual carries the higher energy";
    energy_weight = 0.0;
    // With weight 0 the energy drops out: 0.3 / 0.5 = 0.6.
    EXPECT_DOUBLE_EQ(state_objective(*calc, state), 0.6);
    EXPECT_EQ(find_best_state(*calc), 0);
    energy_weight = -1.0;
    // A negative weight is treated like 0.
    EXPECT_DOUBLE_EQ(state_objective(*calc, state), 0.6);
    energy_weight = 0.1;
    // A normaliser of 0 or below gives the fixed objective 1000.
    for (const double normaliser : {0.0, -1.0}) {
        calc->objective_normaliser = normaliser;
        EXPECT_EQ(state_objective(*calc, state), 1000.0);
    }
}

TEST(Hypermutation, AStateWorseThanItsNearestNeighbourTakesAWorseMoveThatTheTestRefuses) {
    for (const bool hypermutation : {false, true}) {
        CopperModel model(std::string("Number_of_states 2\nMove_type one\nMaximal_displacement 5\nAcceptance_rate 0\n") +
                          "hypermutation " + (hypermutation ? "1" : "0") + "\n");
        start_main_loop(model);
        Calculation& calc = *model.calc;
        calc.iteration = 2;
        // With a normaliser of 1 the objectives are usable before any move has set one.
        calc.objective_normaliser = 1.0;
        // Both states look better than any small move leaves them, and state 0 worse than state 1, its
        // nearest (and only) neighbour.
        const double lowest = std::min(model.state(0).residual, model.state(1).residual);
        // Both residuals are pushed below any that a small move can reach, so every natural move
        // is worse.
        model.state(0).residual = 0.5 * lowest;
        model.state(1).residual = 0.25 * lowest;
        run_metropolis_sweep(calc);
        // No worse move passes the test at Acceptance_rate 0.
        EXPECT_EQ(calc.accepted_by_test, 0);
        EXPECT_EQ(calc.accepted_without_test, hypermutation ? 1 : 0) << "a forced move counts as good";
        // Only with hypermutation does state 0, the worse of the pair, take its move.
        EXPECT_EQ(model.state(0).residual != 0.5 * lowest, hypermutation);
        EXPECT_EQ(model.state(1).residual, 0.25 * lowest);
    }
}

TEST(BestState, NoStateWithAUsableObjectiveKeepsThePreviousBest) {
    CopperModel model("");
    full_pass(model);
    model.calc->objective_normaliser = 1.0;
    model.calc->best_state_index = 2;
    // NaN residuals give no usable objective.
    for (State& state : model.calc->current_states) state.residual = std::nan("");
    EXPECT_EQ(find_best_state(*model.calc), -1);
    // The previous best index survives.
    EXPECT_EQ(model.calc->best_state_index, 2);
    model.state(3).residual = 0.5;
    model.state(1).residual = 0.5;
    EXPECT_EQ(find_best_state(*model.calc), 1) << "ties keep the lower index";
}

TEST(NearestState, WorseThanTheNearestNeighbourIsForcedButAloneItIsNot) {
    CopperModel single("Number_of_states 1\n");
    full_pass(single);
    backup_all_states(*single.calc);
    // A single state has no neighbour, so it is never forced.
    EXPECT_FALSE(find_nearest_state(*single.calc, 0));

    CopperModel model("");
    full_pass(model);
    model.calc->objective_normaliser = 1.0;
    for (int i = 0; i < 4; ++i) model.state(i).residual = 0.1 * (i + 1);
    // Residuals 0.1 to 0.4 and backups taken; state 3 is the worst, while state 0, the best, is
    // not forced.
    backup_all_states(*model.calc);
    // State 3 is the worst; every state is nearest to some other, so the worst of a pair is forced.
    EXPECT_TRUE(find_nearest_state(*model.calc, 3));
    EXPECT_FALSE(find_nearest_state(*model.calc, 0));
}

TEST(Evolution, RouletteAndTournamentDrawThreeAndFourNumbersPerPairBeforeTheCrossover) {
    for (const char* tournament : {"0", "1"}) {
        CopperModel model(std::string("crossoverT ") + tournament + "\n");
        start_main_loop(model);
        // With a = b every pair draws one crossover number; the objectives are equal (m = 0), so the
        // tournament keeps its first candidate. Count the draws of one generation.
        const MersenneTwister before = model.calc->random;
        CaptureStdout quiet;
        if (tournament[0] == '1') {
            select_parents_tournament(*model.calc);
        } else {
            select_parents_roulette(*model.calc);
        }
        const int draws = draws_between(before, model.calc->random);
        const int per_pair = tournament[0] == '1' ? 4 : 3;
        // Each crossed pair adds one draw per atom record (32 here); a pair not crossed adds none.
        EXPECT_EQ((draws - 2 * (per_pair + 1)) % 32, 0) << draws;
        EXPECT_GE(draws, 2 * (per_pair + 1));
    }
}

TEST(Evolution, TheFirstRouletteOfARunSharesTheWheelEqually) {
    CopperModel model("Number_of_states 8\ncrossoverT 0\n");
    start_main_loop(model);
    ASSERT_EQ(model.calc->objective_normaliser, 0.0) << "every objective is 1000";
    // With every share equal the pairs' parents spread over the population instead of one state.
    std::vector<std::array<double, 3>> before;
    // The first atom of each parent is recorded to trace the children's parents after selection.
    for (const State& state : model.calc->current_states) before.push_back({state.atoms[0].x, state.atoms[0].y, state.atoms[0].z});
    CaptureStdout quiet;
    select_parents_roulette(*model.calc);
    int kept = 0;
    for (const State& state : model.calc->current_states) {
        const std::array<double, 3> first{state.atoms[0].x, state.atoms[0].y, state.atoms[0].z};
        // Counts the children whose first atom matches some parent's first atom.
        for (const auto& parent : before) kept += parent == first;
    }
    EXPECT_GT(kept, 0);
    std::vector<std::array<double, 3>> after;
    for (const State& state : model.calc->current_states) after.push_back({state.atoms[0].x, state.atoms[0].y, state.atoms[0].z});
    std::sort(after.begin(), after.end());
    EXPECT_GT(std::unique(after.begin(), after.end()) - after.begin(), 1) << "not one parent for every child";
}

TEST(Evolution, TheCompetitionKeepsTheTwoBestOfParentsAndChildren) {
    CopperModel model("parent_children_competion 1\n");
    start_main_loop(model);
    Calculation& calc = *model.calc;
    calc.objective_normaliser = 1.0;
    for (int slot = 0; slot < 2; ++slot) {
        // Slots 0 and 1 get backups and offspring copied from the current states, with residuals
        // set by hand: parents 0.4 and 0.1, children 0.3 and 0.2.
        copy_state(calc.current_states[static_cast<std::size_t>(slot)], calc.backup_states[static_cast<std::size_t>(slot)]);
        copy_state(calc.current_states[static_cast<std::size_t>(slot)], calc.offspring_states[static_cast<std::size_t>(slot)]);
        calc.offspring_states[static_cast<std::size_t>(slot)].needs_evaluation = false;
    }
    calc.backup_states[0].residual = 0.4;
    calc.backup_states[1].residual = 0.1;
    calc.offspring_states[0].residual = 0.3;
    calc.offspring_states[1].residual = 0.2;
    for (int slot = 2; slot < 4; ++slot) {
        copy_state(calc.current_states[static_cast<std::size_t>(slot)], calc.backup_states[static_cast<std::size_t>(slot)]);
        copy_state(calc.current_states[static_cast<std::size_t>(slot)], calc.offspring_states[static_cast<std::size_t>(slot)]);
        calc.offspring_states[static_cast<std::size_t>(slot)].needs_evaluation = false;
    }
    // Nothing is crossed: every candidate keeps the residual it was given through the final evaluation.
    for (auto* population : {&calc.current_states, &calc.backup_states, &calc.offspring_states}) {
        for (State& state : *population) state.needs_evaluation = false;
    }
    CaptureStdout quiet;
    compete_parents_children(calc);
    // The two best of 0.4, 0.1, 0.3 and 0.2 are 0.1 and 0.2, in that order.
    EXPECT_EQ(calc.current_states[0].residual, 0.1);
    EXPECT_EQ(calc.current_states[1].residual, 0.2);
}

TEST(Evolution, CrossedChildrenCompeteWithTheirOwnResiduals) {
    CopperModel model("parent_children_competion 1\n");
    start_main_loop(model);
    Calculation& calc = *model.calc;
    calc.objective_normaliser = 1.0;
    for (State& state : calc.current_states) state.needs_evaluation = false;
    for (int p = 0; p < 2; ++p) {
        const std::size_t first = static_cast<std::size_t>(2 * p);
        {
            // The next draw decides the crossover: let it be one above one half.
            MersenneTwister probe = calc.random;
            while (probe.genrand_real2() <= 0.5) uniform_random(calc);
        }
        copy_state(calc.current_states[first], calc.offspring_states[first]);
        copy_state(calc.current_states[first + 1], calc.offspring_states[first + 1]);
        // Pair p crosses slots 2p and 2p + 1 into their offspring.
        crossover_states(calc, p, 2 * p, 2 * p + 1);
        ASSERT_TRUE(calc.offspring_states[first].needs_evaluation);
    }
    CaptureStdout quiet;
    compete_parents_children(calc);
    for (std::size_t first = 0; first < 4; first += 2) {
        std::vector<double> candidates;
        for (std::size_t slot = first; slot < first + 2; ++slot) {
            EXPECT_NE(calc.offspring_states[slot].residual, calc.backup_states[slot].residual) << "evaluated, not the parent's";
            candidates.push_back(calc.backup_states[slot].residual);
            candidates.push_back(calc.offspring_states[slot].residual);
        }
        std::sort(candidates.begin(), candidates.end());
        // Each pair's current slots get the two lowest of its four candidates, in ascending order.
        EXPECT_NEAR(calc.current_states[first].residual, candidates[0], 1e-9 * candidates[0]);
        EXPECT_NEAR(calc.current_states[first + 1].residual, candidates[1], 1e-9 * candidates[1]);
    }
}

TEST(ProgressReport, TheConsoleBlockListsEverySpectrumStructureEnergyStepAndAcceptanceFigure) {
    CopperModel model("Number_of_spectra 2\nk_min 2 3\nNumber_of_structures 2\nFile_with_structure cu.p1 cu.p1\n"
                      "Supercell 2x2x2 1x1x1\nadjust_step 1\ntime1 10\n");
    full_pass(model);
    Calculation& calc = *model.calc;
    calc.structure_parameters[0].strings[StructureStringKey::Potential_type] = "file";
    calc.iteration = 30;
    calc.objective_normaliser = 0.5;
    calc.mean_energy_change = 0.25;
    calc.step_length = 0.004;
    calc.log_acceptance = std::log(0.5);
    calc.accepted_without_test = 30;  // of time1 x 4 states = 40 moves
    calc.accepted_by_test = 2;
    calc.spectrum_parameters[0].doubles[SpectrumDoubleKey::Spectrum_weight] = 0.4;
    calc.spectrum_parameters[1].doubles[SpectrumDoubleKey::Spectrum_weight] = 0.6;
    State& best = model.state(calc.best_state_index);
    best.weights[0] = 0.25;
    best.weights[1] = 0.75;
    best.energy = 1.5;
    const double residual = best.residual;
    const std::string spectra = fixed(best.spectra[0].residual) + "\t" + fixed(best.spectra[1].residual) + "\t";
    // The objective as the residual over the normaliser 0.5, to four places.
    const std::string objective = fixed(residual / 0.5, 4);
    const std::string diversity = fixed(compute_population_diversity(calc));

    std::ostringstream progress;
    CaptureStdout capture;
    report_progress(calc, progress);
    const std::string text = capture.text();
    // A dashed line holding the date and time opens the block.
    EXPECT_TRUE(std::regex_search(text, std::regex("^-{19}\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d-{21}\n\tGENERATION:")))
        << text;
    // The best state's residual in the four spaces, each left in ten places, its own (W) as it stands.
    const std::string labels = "\t\tK         Q         R         [W]       \n";
    const std::size_t residuals = text.find(labels);
    ASSERT_NE(residuals, std::string::npos) << text;
    // Skips the two tabs that come before the values.
    const std::string values = text.substr(residuals + labels.size() + 2, 40);
    for (int space = 0; space < 4; ++space) EXPECT_NO_THROW(std::stod(values.substr(static_cast<std::size_t>(10 * space), 10)));
    EXPECT_EQ(values.substr(30), (fixed(residual) + "          ").substr(0, 10));
    // The acceptance line: target exp(log 0.5) = 0.5, actual 32 / 40 = 0.8, good 30 / 40 = 0.75,
    // bad 2 / 40 = 0.05; the structure weights 0.25 and 0.75 print as percentages.
    const std::string block = std::string("\t\t") + values + "\n"
                              "\t\tCu K-edge\tCu K-edge\t\n"
                              "\t\t" + spectra + "\n"
                              "\t\tResidual_weights:\n\t\t0.400000\t0.600000\t\n"
                              "\tStructure_weights:\n\t\tSTRUCTURE #0\tSTRUCTURE #1\t\n\t\t25.000000 %\t\t75.000000 %\t\t\n"
                              "\tBEST-STATE ENERGY:\n\t\t1.500000\n"
                              "\tSTATS:\n\t\tObjective:\t\tEA_stddev:\tDelta:\tDelta E:\n"
                              "\t\t" + objective + "\t" + diversity + "\t0.500000\t0.250000\n"
                              "\tSTEP:\n\t\t0.004000\n"
                              "\tANNEALING ACCEPTANCE:\n\t\tTarget      Actual      Good_moves  Accepted_bad\n"
                              "\t\t0.500000    0.800000    0.750000    0.050000    \n"
                              "-----------------------------------------------------------\n";
    EXPECT_EQ(text.substr(residuals + labels.size()), block);
    EXPECT_NE(text.find("\tGENERATION:\n\t\t30\n\tEND OF RUN:\n"), std::string::npos);
    EXPECT_NE(text.find("\n\tBEST-STATE RESIDUAL:\n\t\tK "), std::string::npos);
    // 32 of 40 moves were accepted, at least a tenth, so the step grows to 0.004 * 1.1 = 0.0044.
    EXPECT_DOUBLE_EQ(calc.step_length, 0.0044) << "adapted after the block";
    // The progress stream line starts with the iteration number.
    EXPECT_EQ(progress.str().substr(0, 3), "30 ");
}

// The parts of a checkpoint's rate line: the rate and the mean best residuals of the period and of the
// one before.
struct PeriodLine {
    // The reduction rate per iteration.
    double rate = 0.0;
    // The mean best residual of this period.
    double mean = 0.0;
    // The mean best residual of the period before.
    double previous_mean = 0.0;
};

std::vector<PeriodLine> period_lines(const std::string& console) {
    std::vector<PeriodLine> lines;
    // A "none yet" line does not match, since " per iteration" does not follow its first word.
    const std::regex line("Residual reduction rate: (\\S+) per iteration \\(mean best residual (\\S+) over the last 5 "
                          "iterations, (\\S+) over the 5 before\\)\n");
    for (std::sregex_iterator at(console.begin(), console.end(), line), end; at != end; ++at)
        lines.push_back({std::stod((*at)[1]), std::stod((*at)[2]), std::stod((*at)[3])});
    return lines;
}

// Iterations of the main loop until it stops or `limit` have run; returns the iteration it stopped at (0
// when it did not) and leaves the console in `console`.
int run_loop(Calculation& calc, int limit, std::string& console) {
    std::ostringstream progress;
    CaptureStdout capture;
    int stopped = 0;
    // Stops at the first iteration that returns true and records it.
    for (int t = 1; t <= limit && stopped == 0; ++t) {
        if (run_main_loop_iteration(calc, progress)) stopped = t;
    }
    console = capture.text();
    return stopped;
}

// Past Froze_in from the start, checkpoints every fifth iteration. The objective divides the residual by
// the running mean of its change, which moves with every move: its period sums rise and fall while the
// best residual falls all along.
TEST(StopTest, ARunWhoseBestResidualFallsGoesOnWhateverItsObjectiveDoes) {
    // Froze_in 0 puts the run past it from the start, and time2 5 makes a checkpoint every fifth
    // iteration.
    CopperModel model("Froze_in 0\ntime1 1000\ntime2 5\nInitial_displacement 0.1\nN_legs 2\nR_max_for_FEFF 3\n");
    start_main_loop(model);
    Calculation& calc = *model.calc;
    calc.flags.skipcheck = true;
    std::ostringstream progress;
    std::vector<double> objective_sums(1, 0.0);
    const double start = model.state(calc.best_state_index).residual;
    std::string console;
    {
        CaptureStdout capture;
        for (int t = 1; t <= 40; ++t) {
            ASSERT_FALSE(run_main_loop_iteration(calc, progress)) << t;
            // Sums the best state's objective over each period of five iterations.
            objective_sums.back() += state_objective(calc, model.state(calc.best_state_index));
            if (t % 5 == 0) objective_sums.push_back(0.0);
        }
        console = capture.text();
    }
    EXPECT_LT(model.state(calc.best_state_index).residual, 0.9 * start);
    bool objective_rose = false;
    // At least one period's sum lies above the one before it.
    for (std::size_t p = 1; p + 1 < objective_sums.size(); ++p) objective_rose = objective_rose || objective_sums[p] > objective_sums[p - 1];
    EXPECT_TRUE(objective_rose) << "the objective's periods do not tell the run from one that stalls";

    // The rate is the fall of the mean best residual from one period to the next, per iteration.
    EXPECT_NE(console.find("Residual reduction rate: none yet (mean best residual "), std::string::npos) << console;
    const std::vector<PeriodLine> lines = period_lines(console);
    // 40 iterations give 8 checkpoints; the first prints "none yet", which leaves 7 rate lines.
    ASSERT_EQ(lines.size(), 7u) << console;
    for (std::size_t p = 0; p < lines.size(); ++p) {
        EXPECT_LT(lines[p].mean, lines[p].previous_mean) << p;
        // The rate is the drop in the mean best residual over the 5 iterations of a period.
        EXPECT_NEAR(lines[p].rate, (lines[p].previous_mean - lines[p].mean) / 5, 1e-5 * lines[p].previous_mean) << p;
        if (p > 0) {
            EXPECT_EQ(lines[p].previous_mean, lines[p - 1].mean);
        }
    }
}

// Nothing can move (a box of 0): every period sums the same best residual. The run ends at the first
// checkpoint past Froze_in that has a period before it; Stop_after overrules the test before it.
TEST(StopTest, ARunWhoseBestResidualStallsEndsAtTheFirstCheckpointPastFrozeIn) {
    // Froze_in 7 ends at checkpoint 10 and Froze_in 12 at 15; with Froze_in 0, Stop_after 14 or 15
    // ends the run at 15.
    for (const auto& [extra, end] : {std::pair{"Froze_in 7\n", 10}, std::pair{"Froze_in 12\n", 15},
                                     std::pair{"Froze_in 0\nStop_after 14\n", 15},
                                     std::pair{"Froze_in 0\nStop_after 15\n", 15}}) {
        CopperModel model(std::string("Move_type one\nMaximal_displacement 0\nInitial_displacement 0\ntime1 1000\ntime2 5\n") +
                          extra);
        start_main_loop(model);
        model.calc->flags.skipcheck = true;
        std::string console;
        // run_loop returns the iteration at which the loop stopped.
        EXPECT_EQ(run_loop(*model.calc, 30, console), end) << extra << console;
        EXPECT_NE(console.find("Not improving!"), std::string::npos) << extra << console;
        const std::vector<PeriodLine> lines = period_lines(console);
        ASSERT_FALSE(lines.empty()) << console;
        // A stalled run reports a rate of exactly 0.
        EXPECT_EQ(lines.back().rate, 0.0);
        EXPECT_EQ(lines.back().mean, lines.back().previous_mean);
    }
}

// Where the run ends and the time it has taken, with an estimate of the time left at the pace of the loop's
// iterations: the time values are matched, not pinned.
TEST(ProgressReport, SaysWhereTheRunEndsTheTimeSinceItsStartAndTheTimeLeft) {
    CopperModel model("time1 10\n");
    full_pass(model);
    Calculation& calc = *model.calc;
    calc.iteration = 30;
    const auto now = std::chrono::steady_clock::now();
    // The run started 3:02:05 ago.
    calc.clock.start = now - std::chrono::seconds(3 * 3600 + 2 * 60 + 5);
    // The last digit of the seconds is left open, as the test takes time.
    const std::string elapsed = "\tTIME:\n\t\telapsed 3:02:0\\d";
    const auto block = [&](const std::string& parameters) {
        ParameterBlock& p = calc.parameters;
        // Each call resets these keys and then applies the ones listed: adjust_acceptance switches
        // it on, and the other keys read an integer.
        p.ints[IntKey::Stop_after] = -1;
        p.ints[IntKey::Froze_in] = 1500;
        p.ints[IntKey::time2] = 100;
        p.bools[BoolKey::adjust_acceptance] = false;
        p.bools[BoolKey::adjust_step] = false;
        std::istringstream settings(parameters);
        for (std::string key; settings >> key;) {
            if (key == "adjust_acceptance") p.bools[BoolKey::adjust_acceptance] = true;
            else settings >> p.ints[key == "Stop_after" ? IntKey::Stop_after : key == "Froze_in" ? IntKey::Froze_in : IntKey::time2];
        }
        std::ostringstream progress;
        CaptureStdout capture;
        report_progress(calc, progress);
        const std::string text = capture.text();
        const std::size_t from = text.find("\tGENERATION:\n\t\t30\n");
        // The text from the GENERATION line up to the best-state residual.
        return from == std::string::npos ? text : text.substr(from, text.find("\tBEST-STATE RESIDUAL:") - from);
    };
    const auto expect_block = [&](const std::string& parameters, const std::string& pattern) {
        const std::string text = block(parameters);
        EXPECT_TRUE(std::regex_match(text, std::regex("\tGENERATION:\n\t\t30\n" + pattern + "\n"))) << parameters << "\n" << text;
    };
    // Before the loop's first iteration there is no pace to go by.
    expect_block("Stop_after 100", "\tEND OF RUN:\n\t\tafter iteration 101 \\(Stop_after 100\\)\n" + elapsed);
    // 30 iterations in 300 s: 71 more take 710 s. Every second the test itself takes slows the pace it
    // reads, by more the more iterations are left: the long estimates are matched more loosely.
    calc.clock.loop_first_iteration = 1;
    calc.clock.loop_start = now - std::chrono::seconds(300);
    // 30 iterations in 300 s is 10 s each; 71 more take 710 s.
    expect_block("Stop_after 100", "\tEND OF RUN:\n\t\tafter iteration 101 \\(Stop_after 100\\)\n" + elapsed +
                                       ", about 0:11:5\\d left");
    // The stop test may end it at a checkpoint on Stop_after past Froze_in.
    expect_block("Stop_after 100 Froze_in 50 adjust_acceptance",
                 "\tEND OF RUN:\n\t\tafter iteration 101 at the latest \\(Stop_after 100\\)\n" + elapsed + ", about 0:11:5\\d left");
    const std::string test = "\tEND OF RUN:\n\t\tat the first checkpoint past Froze_in \\(";
    const std::string lower = "\\) whose period does not lower the best residual: ";
    // The first checkpoint past 1500 with a period before it is 1600: 1570 more iterations at 10 s
    // is about 4:21:40.
    expect_block("Froze_in 1500 adjust_acceptance",
                 test + "1500" + lower + "iteration 1600 at the earliest\n" + elapsed + ", at least 4:2\\d:\\d\\d left");
    // Checkpoints fall at 25, 50 and so on; the first past 10 with a period before it is 50, which
    // is 20 iterations, or 200 s, away.
    expect_block("Froze_in 10 time2 25 adjust_acceptance",
                 test + "10" + lower + "the next checkpoint is iteration 50\n" + elapsed + ", at least 0:03:2\\d left");
    // Without adjust_acceptance there is no stop test, and Stop_after is -1.
    expect_block("", "\tEND OF RUN:\n\t\tnot by itself: stop it with SIGINT \\(Ctrl-C\\) or SIGTERM\n" + elapsed);
    // After the loop: the time alone.
    calc.clock.loop_ended = true;
    // After the loop only the elapsed time is reported.
    expect_block("Stop_after 100", elapsed);
}

TEST(StartingStates, WithoutAnAmplitudeTheScanTriesEveryTwentiethBelowTheBoxAndKeepsTheFirstLowest) {
    for (const double box : {0.4, 0.15}) {
        CopperModel model("Initial_displacement 0\nMaximal_displacement " + std::to_string(box) + "\n", false);
        Calculation& calc = *model.calc;
        std::ostringstream progress;
        CaptureStdout capture;
        ASSERT_EQ(exit_code_of([&] { prepare_initial_states(calc, progress); }), -1);
        const std::string text = capture.text();
        std::vector<std::string> amplitudes;
        std::vector<double> residuals;
        // Each scan line holds the amplitude, a semicolon after every amplitude but the first, and
        // the residual.
        const std::regex line("\tDispl\\. = ([0-9.]+)(;?)\t residual = (\\S+)\n");
        for (auto match = std::sregex_iterator(text.begin(), text.end(), line); match != std::sregex_iterator(); ++match) {
            EXPECT_EQ((*match)[2] == ";", !amplitudes.empty()) << "only the first amplitude goes without a semicolon";
            amplitudes.push_back((*match)[1]);
            residuals.push_back(std::stod((*match)[3]));
        }
        // With a box of 0.15 only the first amplitude, 0.1, is tried.
        if (box < 0.2) {
            EXPECT_EQ(amplitudes, std::vector<std::string>{"0.1"});
            EXPECT_EQ(calc.structure_parameters[0].doubles[StructureDoubleKey::Initial_displacement], 0.1);
            continue;
        }
        // The last amplitude is 0.15 plus five additions of 0.05, just below 0.4.
        EXPECT_EQ(amplitudes, (std::vector<std::string>{"0.1", "0.15", "0.2", "0.25", "0.3", "0.35", "0.4"}));
        std::vector<double> tried{0.1};
        // Rebuilds the amplitudes with the same floating-point additions, so the chosen one
        // compares exactly.
        for (double amplitude = 0.15; amplitude < box; amplitude += 0.05) tried.push_back(amplitude);
        ASSERT_EQ(tried.size(), 7u);
        // min_element keeps the first of equal residuals.
        const std::size_t best = static_cast<std::size_t>(std::min_element(residuals.begin(), residuals.end()) - residuals.begin());
        const double chosen = calc.structure_parameters[0].doubles[StructureDoubleKey::Initial_displacement];
        EXPECT_EQ(chosen, tried[best]);
        // The whole scan comes before the first real calculation.
        EXPECT_LT(text.find("\tDispl. = 0.4;"), text.find("      1st real EXAFS calculation...\n"));
        for (const State& state : calc.current_states) {
            for (const Atom& d : state.atoms) {
                // Each coordinate lies within chosen / sqrt(2).
                for (const double x : {d.x, d.y, d.z}) EXPECT_LE(std::abs(x), chosen / std::sqrt(2.0));
            }
        }
        EXPECT_EQ(calc.iteration, 1);
    }
}

TEST(StartingStates, StatesOutsideTheBoxAreDrawnAgainWithOneWarningAndEndTheRunWhenTheDrawsRunOut) {
    {
        // Each coordinate within 0.2 / sqrt(2), the box 0.2: about two states in three break it at first.
        CopperModel model("Initial_displacement 0.2\nMaximal_displacement 0.2\n", false);
        Calculation& calc = *model.calc;
        int redrawn = 0;
        // Replays the draws the starting states will make: three per atom, each within +/- 0.2 /
        // sqrt(2), repeated until every atom lies within 0.2.
        MersenneTwister replay = calc.random;
        for (int state = 0; state < 4; ++state) {
            for (int draw = 0;; ++draw) {
                bool inside = true;
                for (int a = 0; a < calc.structures[0].atom_count; ++a) {
                    double square = 0.0;
                    for (int axis = 0; axis < 3; ++axis) {
                        const double x = (2 * replay.genrand_real2() - 1) * 0.2 / std::sqrt(2.0);
                        square += x * x;
                    }
                    inside = inside && std::sqrt(square) <= 0.2;
                }
                if (inside) break;
                // A state counts once, however many times it is drawn again.
                if (draw == 0) ++redrawn;
            }
        }
        ASSERT_GT(redrawn, 0);
        std::ostringstream progress;
        CaptureStdout capture;
        ASSERT_EQ(exit_code_of([&] { prepare_initial_states(calc, progress); }), -1);
        const std::string text = capture.text();
        const std::string warning = "WARNING: " + std::to_string(redrawn) +
                                    " OF 4 STARTING STATES VIOLATED THE IMPOSED CONSTRAINTS AND WERE DRAWN AGAIN!\n";
        EXPECT_NE(text.find(warning), std::string::npos) << text;
        // Only one warning is printed.
        EXPECT_EQ(text.find("WARNING"), text.rfind("WARNING"));
        EXPECT_EQ(text.find("Displ. = "), std::string::npos) << "no scan with a given amplitude";
        for (State& state : calc.current_states) EXPECT_TRUE(check_constraints(calc, state));
    }
    // With an amplitude of 1 and a box of 0.01 no draw ends up inside, and the run ends with code
    // 8.
    CopperModel model("Initial_displacement 1\nMaximal_displacement 0.01\n", false);
    std::ostringstream progress;
    CaptureStdout capture;
    EXPECT_EQ(exit_code_of([&] { prepare_initial_states(*model.calc, progress); }), 8);
    EXPECT_EQ(capture.text(), "ERROR: initial geometry violates the imposed constraints!\n");
}

TEST(EnergyTerms, MaxlikeWeighsTheMembersOfItsPathAndRefusesPathsThatDoNotExist) {
    CopperModel model("");
    full_pass(model);
    Calculation& calc = *model.calc;
    Structure& structure = calc.structures[0];
    structure.energy_terms = {EnergyTerm{energy_type_maxlike, 0, 0, {2.5, 0.01}}};
    const Path& path = model.finder().paths[0];
    // The members' R at state 2's geometry, from the whole tree brought to that state.
    apply_state_to_edge(calc, calc.edges[0], 2);
    // Sums (R - 2.5)^2 / 0.01 over path 0's members with the tree at state 2.
    double expected = 0.0;
    for (const std::int32_t member : path.members) {
        const double d = model.finder().current[static_cast<std::size_t>(member)].R - 2.5;
        expected += d * d / 0.01;
    }
    // The tree is moved back to state 0 before state 2's energy is asked for.
    apply_state_to_edge(calc, calc.edges[0], 0);
    EXPECT_NEAR(state_energy(calc, model.state(2)), expected, 1e-9 * expected) << "whichever state the tree holds";

    // The second index 999 names a path that does not exist, which ends the run with code 1.
    structure.energy_terms = {EnergyTerm{energy_type_maxlike, 0, 999, {2.5, 0.01}}};
    CaptureStdout capture;
    EXPECT_EQ(exit_code_of([&] { state_energy(calc, model.state(0)); }), 1);
    EXPECT_EQ(capture.text().substr(0, 6), "ERROR:");
}

TEST(EnergyTerms, InvertIsZeroWhenEveryAbsorberSeesTheSameEnvironment) {
    CopperModel model("Initial_displacement 0\n");
    full_pass(model);
    Structure& structure = model.calc->structures[0];
    structure.energy_terms = {EnergyTerm{energy_type_invert, 0, 0, {1.0}}};
    // With no displacement every absorber has the same environment.
    EXPECT_NEAR(state_energy(*model.calc, model.state(0)), 0.0, 1e-12);
    model.randomise_and_bind();
    // Random displacements make the environments differ.
    EXPECT_GT(state_energy(*model.calc, model.state(0)), 0.0);
}

TEST(EnergyConstraints, TheCheckAfterAMoveAgreesWithTheFullCheck) {
    CopperModel model("Potential_type hardsphere\nMaximal_displacement 2.2\n");
    Calculation& calc = *model.calc;
    State& state = model.state(0);
    ASSERT_TRUE(check_constraints(calc, state));
    int violated = 0;
    for (int trial = 0; trial < 200; ++trial) {
        // Atoms are taken in turn, each moved by up to 0.8 in x and y in a fixed sin and cos
        // pattern.
        const int atom = trial % calc.structures[0].atom_count;
        const Atom before = get_structure_atom(state, 0, atom);
        Atom moved = before;
        moved.x += 0.8 * std::sin(1.7 * trial);
        moved.y += 0.8 * std::cos(2.3 * trial);
        set_structure_atom(state, moved, 0, atom);
        // The incremental check is told only which atom moved.
        const bool incremental = check_constraints_after_move(calc, state, {{atom}});
        const bool full = check_constraints(calc, state);
        EXPECT_EQ(incremental, full) << trial;
        violated += !full;
        // The atom is put back, so every trial starts from the same state.
        set_structure_atom(state, before, 0, atom);
    }
    // Both outcomes must occur for the agreement to mean anything.
    EXPECT_GT(violated, 0);
    EXPECT_LT(violated, 200);
}

namespace {

// Bytes a vector has reserved: its capacity, not its size.
template <class T>
std::size_t held(const std::vector<T>& values) {
    return values.capacity() * sizeof(T);
}

}  // namespace

TEST(MemoryEstimate, FollowsTheSizesOfTheTablesTheStatesHold) {
    CopperModel model("Number_of_states 6\n", false);
    Calculation& calc = *model.calc;
    // A fit in W space (the default) gives every state a wavelet map, which makes most of it; the map is
    // made with the state's first transform.
    const std::size_t nk = static_cast<std::size_t>(calc.spectrum_parameters[0].nk);
    // Three arrays of nk * nk doubles.
    const std::size_t map = 3 * nk * nk * sizeof(double);
    // Three populations (current, backup and offspring) of six states each.
    EXPECT_EQ(population_bytes(calc), 3 * 6 * (state_bytes(calc.current_states[0]) + map));
    EXPECT_LT(state_bytes(calc.current_states[0]), map);

    // The estimate is taken before any table exists.
    const std::uint64_t estimated = state_path_table_bytes(calc);
    model.randomise_and_bind();
    std::uint64_t tables = 0;
    for (const Path& path : model.finder().paths) {
        std::size_t path_tables = 0;
        for (const PathSums& sums : path.sums) {
            path_tables += sizeof(PathSums) + held(sums.member_cluster) + held(sums.member_distance) + held(sums.counts) +
                           held(sums.statistics) + held(sums.sine) + held(sums.cosine) +
                           held(sums.descriptor_sums);
        }
        tables += path_tables;
        // path_bytes_per_state times six must equal what the six states' sums actually hold.
        EXPECT_EQ(path_bytes_per_state(path, path.cluster_count, true) * 6, path_tables);
    }
    // The estimate adds the records of the sums and of their undoing to the path tables.
    EXPECT_GT(estimated, tables);
    // The estimate stays below three times the tables.
    EXPECT_LT(estimated, 3 * tables);
}

TEST(MemoryEstimate, ANeedBeyondTheMachineEndsTheRunNamingBothNumbers) {
    // The reported need is the given bytes plus the third figure, 0.5 GB.
    const MachineMemory machine{4'000'000'000, 1'000'000'000, 500'000'000};
    {
        CaptureStdout capture;
        // 3.6 + 0.5 = 4.10 GB is more than the first figure, 4.00 GB, so the run ends with code 1.
        EXPECT_EQ(exit_code_of([&] { check_memory_need(3'600'000'000, machine, "three populations of states"); }), 1);
        EXPECT_EQ(capture.text(), "ERROR: THE RUN NEEDS ABOUT 4.10 GB OF MEMORY (three populations of states), BUT THE "
                                  "MACHINE HAS 4.00 GB! Use fewer states (Number_of_states).\n");
    }
    {
        CaptureStdout capture;
        // 2.0 + 0.5 = 2.5 GB fits the machine but exceeds 1.0 + 0.5 = 1.5 GB, so there is only a
        // warning.
        EXPECT_EQ(exit_code_of([&] { check_memory_need(2'000'000'000, machine, "paths"); }), -1);
        EXPECT_EQ(capture.text(), "WARNING: the run needs about 2.50 GB of memory (paths), more than the 1.50 GB it can "
                                  "have now: it may slow to a crawl or be stopped\n");
    }
    CaptureStdout capture;
    // 0.9 + 0.5 = 1.4 GB fits both limits, so nothing is printed.
    EXPECT_EQ(exit_code_of([&] { check_memory_need(900'000'000, machine, "paths"); }), -1);
    EXPECT_EQ(capture.text(), "");
    const MachineMemory here = machine_memory();
    // The real machine's figures must be positive.
    EXPECT_GT(here.physical, 0u);
    EXPECT_GT(here.resident, 0u);
}

namespace {

TEST(StateMemory, OnlyAFitInWaveletSpaceGivesTheStatesWaveletMaps) {
    for (const char* space : {"k", "w"}) {
        CopperModel model(std::string("Space ") + space + "\n");
        start_main_loop(model);
        for (const State& state : model.calc->current_states) {
            const SignalArray& map = state.spectra[0].wt;
            if (space[0] == 'k') {
                EXPECT_TRUE(map.re.empty()) << "no map in k space";
            } else {
                const int nk = model.calc->spectrum_parameters[0].nk;
                // In w space each state's map holds nk * nk points.
                EXPECT_EQ(map.n, nk * nk);
                EXPECT_EQ(map.re.size(), static_cast<std::size_t>(nk * nk));
            }
        }
        EXPECT_GT(model.state(0).residual, 0.0) << space;
    }
}

}  // namespace
