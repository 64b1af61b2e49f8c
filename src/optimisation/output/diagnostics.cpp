/*
 * Checks, for the last state of the population, how far the cluster route is from the exact signal
 * computed member by member, and splits clusters until the difference fits each spectrum's
 * clustering precision. check_clustering_precision drives it: it backs up every state and computes
 * the exact signal with per-member tables and its norm. It then alternates evaluate_states,
 * measure_path_cluster_errors, squared_cluster_errors and split_imprecise_paths, rewriting the
 * approximate chi and restartClusters.dat on each pass. The paths' check flags carry which paths
 * must be measured again, and at the end every state is restored and the member tables freed.
 */
#include "optimisation/output/diagnostics.hpp"

#include "control/calculation.hpp"
#include "control/free_memory.hpp"
#include "control/console_log.hpp"
#include "control/output_file.hpp"
#include "optimisation/output/chi_output.hpp"
#include "optimisation/population/evaluation.hpp"
#include "optimisation/population/state.hpp"
#include "optimisation/population/state_exafs.hpp"
#include "spectra/signal_files.hpp"
#include "spectra/spectrum_context.hpp"
#include "theory/feff/absorber_edge.hpp"
#include "theory/sums/cluster_sums.hpp"
#include "theory/clusters/clustering.hpp"
#include "theory/paths/pathfinder.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

namespace {

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

void evaluate_all(Calculation& calc, bool report) { evaluate_states(calc, true, true, true, true, report, -1, -1); }

// Spectrum 2 gives approx_2.dat. Each pass rewrites the same file, so it ends holding the chi
// after the last split.
std::string approximate_file_name(int spectrum) { return "approx_" + std::to_string(spectrum) + ".dat"; }

// Sums the FEFF runs counted so far on every edge of the spectrum. The difference between a call
// before the check and one after it gives the runs the check took.
std::int64_t feff_runs_of_spectrum(const Calculation& calc, const SpectrumContext& context) {
    std::int64_t runs = 0;
    for (int n = 0; n < context.edge_count; ++n) runs += calc.edges[at(context.edge_indices[at(n)])].feff_runs;
    return runs;
}

void announce_exact_signal(const Calculation& calc, const SpectrumContext& context) {
    std::int64_t members = 0, runs = 0;
    std::size_t paths = 0;
    for (int n = 0; n < context.edge_count; ++n) {
        const AbsorberEdge& edge = calc.edges[at(context.edge_indices[at(n)])];
        members += member_count(edge.pathfinder);
        paths += edge.pathfinder.paths.size();
        runs += member_feff_run_count(edge);
    }
    // The three totals run over the spectrum's edges: path members, distinct paths, and the FEFF
    // runs those members take. Singular and plural words follow a count of exactly 1.
    std::cout << "\tChecking clustering: " << members << " path members of " << paths << (paths == 1 ? " path" : " paths")
              << " through FEFF in " << runs << (runs == 1 ? " run" : " runs") << '\n';
}

}  // namespace

int count_clusters_of_spectrum(const Calculation& calc, const SpectrumContext& context) {
    int count = 0;
    for (int n = 0; n < context.edge_count; ++n) count += count_clusters(calc.edges[at(context.edge_indices[at(n)])].pathfinder);
    return count;
}

// Rewritten whole on each pass, so it holds the clusters as they stand after the latest split.
// Edges follow one another with no edge count before them, and each opens with its PATHLENGTH
// line.
void write_restart_clusters(Calculation& calc) {
    write_whole_file("restartClusters.dat", [&](std::ostream& out) {
        for (int e = 0; e < calc.absorber_edge_count; ++e) {
            const Pathfinder& finder = calc.edges[at(e)].pathfinder;
            out << "PATHLENGTH: " << finder.paths.size() << '\n';
            for (const Path& path : finder.paths) {
                out << "\tCLUSTERLENGTH: " << path.cluster_count << '\n';
                out << "\tMax. geom. error: " << path.largest_geometric_error << '\n';
                out << "\tMax. EXAFS error: " << path.largest_exafs_error << '\n';
                for (const Cluster& cluster : path.clusters) {
                    for (int c = 0; c < cluster.descriptor_length; ++c) out << cluster.centroid[at(c)] << ' ';
                    // One line per cluster: descriptor_length centroid values, then its member
                    // count, spread, reserved error and EXAFS error.
                    out << cluster.member_count << ' ' << cluster.spread << ' ' << cluster.reserved_error << ' '
                        << cluster.exafs_error << '\n';
                }
            }
        }
    }, OutputKind::optional, &calc.unwritten_outputs);
}

void measure_path_cluster_errors(AbsorberEdge& edge, int state, double weight, const MemberChiTable& members,
                                 double norm, bool first_pass) {
    Pathfinder& finder = edge.pathfinder;
    const double k_power = edge.spectrum->doubles[SpectrumDoubleKey::k_power];
    const double absorbers = static_cast<double>(finder.absorber_count);
    // Each cluster's error is measured as the norm is, on the fitted points of k^k_power chi, so that the
    // clusters' errors add up to the relative error of the signal the fit compares.
    const std::array<int, 2> fitted = fitted_points(*edge.spectrum);
    std::vector<std::int32_t> listed;
    for (std::size_t p = 0; p < finder.paths.size(); ++p) {
        Path& path = finder.paths[p];
        // Both maxima are reset on every path, measured or not, so they hold only this pass's
        // clusters. A path that is skipped keeps -1e6.
        path.largest_exafs_error = -1e6;
        path.largest_geometric_error = -1e6;
        // After the first pass, only paths marked by a split are measured again. The other paths
        // keep their clusters' exafs_error from before, and squared_cluster_errors still adds
        // those values.
        if (!(path.check || first_pass)) continue;
        path.clustering_precision = 1e6;
        for (int u = 0; u < path.cluster_count; ++u) {
            Cluster& cluster = path.clusters[at(u)];
            // The loop below reads `listed` as the indices, in the path's member table, of cluster
            // u's members for this state.
            check_cluster_member_counts(path, u, listed, state);
            double squares = 0.0;
            for (int i = fitted[0]; i < fitted[1]; ++i) {
                const double k = 0.05 * i;
                double exact = 0.0;
                // Multiplying by k here, and by k^(k_power - 1) below, makes the exact term
                // k^k_power chi. At k_power = 2 and k = 2, a member chi of 0.1 becomes 0.2 here
                // and 0.4 after the weighting.
                for (const std::int32_t m : listed) exact += k * members[p][at(m)][at(i)];
                // The cluster route's signals carry a factor k, as the exact ones do here.
                const double approximate = cluster_contribution(path, u, state, i);
                // The approximate value is divided by the absorber count before the exact one is
                // subtracted. The weight of the edge's structure in this state then scales the
                // difference.
                const double difference = weight * std::pow(k, k_power - 1) * (approximate / absorbers - exact);
                squares += difference * difference;
            }
            // The error is relative to the exact signal's norm: summed squares of 0.04 against a
            // norm of 4 give an error of 0.1.
            cluster.exafs_error = std::sqrt(squares / norm);
            path.largest_exafs_error = std::max(path.largest_exafs_error, cluster.exafs_error);
            path.largest_geometric_error = std::max(path.largest_geometric_error, cluster.spread);
        }
        // Cleared whether or not any cluster exceeded its share; split_imprecise_paths sets it
        // again on the paths it splits.
        path.check = false;
    }
}

namespace {

// The first path of an edge that takes the experiment's amplitude and phase is not FEFF's: its distance
// from FEFF's exact signal is no error of the clusters, and finer clusters would not make it smaller.
bool clusters_refined(const AbsorberEdge& edge, std::size_t path) {
    return !(path == 0 && edge.use_experimental_amplitude_phase);
}

}  // namespace

// Only the paths that clusters_refined accepts are summed, each with the errors of its last
// measurement, stale ones included.
double squared_cluster_errors(const AbsorberEdge& edge) {
    double sum = 0.0;
    for (std::size_t p = 0; p < edge.pathfinder.paths.size(); ++p) {
        if (!clusters_refined(edge, p)) continue;
        for (const Cluster& cluster : edge.pathfinder.paths[p].clusters) sum += cluster.exafs_error * cluster.exafs_error;
    }
    return sum;
}

bool split_imprecise_paths(AbsorberEdge& edge, double share) {
    bool split = false;
    for (std::size_t p = 0; p < edge.pathfinder.paths.size(); ++p) {
        Path& path = edge.pathfinder.paths[p];
        if (!clusters_refined(edge, p)) continue;
        bool fails = false;
        double narrowest = 1e6;
        for (const Cluster& cluster : path.clusters) {
            // A NaN error fails this comparison, so it does not count as failing the share.
            if (!(cluster.exafs_error > share)) continue;
            fails = true;
            narrowest = std::min(narrowest, cluster.spread);
        }
        if (!fails) continue;
        const int clusters = path.cluster_count;
        // The narrowest spread among the failing clusters is stored on the path before
        // split_wide_clusters is given that path.
        path.clustering_precision = narrowest;
        split_wide_clusters(path);
        path.check = true;
        // True only when the cluster count rose. A path that is marked but whose clusters could
        // not be split does not count as progress.
        split = split || path.cluster_count > clusters;
    }
    return split;
}

bool check_clustering_precision(Calculation& calc, bool report) {
    const int states = calc.parameters.ints[IntKey::Number_of_states];
    const int spectra = calc.parameters.ints[IntKey::Number_of_spectra];
    const int maximal_clusters = calc.parameters.ints[IntKey::Maximal_number_of_clusters];
    // Only the last state is checked; the backups taken next let every state be put back
    // afterwards.
    const int s = states - 1;
    std::cout << "-------------------";
    log_line("---------------------");
    // Taken before any exact computation. This lets approx_EXAFS.dat show the state's chi from
    // before it was replaced, and lets restore_state undo the whole check.
    backup_all_states(calc);
    std::cout << "\tAverage residual delta " << calc.objective_normaliser << '\n';
    print_separator_line();
    std::cout << "\tChecking clustering! (state #" << s << ")" << '\n';
    // One table per absorber edge, indexed by edge.index. compute_state_exafs fills it, and it is
    // kept across every spectrum until the end of the check.
    std::vector<MemberChiTable> tables(at(calc.absorber_edge_count));
    State& state = calc.current_states[at(s)];
    for (int p = 0; p < spectra; ++p) {
        SpectrumContext& context = calc.spectra[at(p)];
        std::cout << "\t(spectra #" << p << ")" << '\n';
        // The exact signal that follows is the check's long part: what it takes is told first.
        const auto started = std::chrono::steady_clock::now();
        const std::int64_t runs_before = feff_runs_of_spectrum(calc, context);
        announce_exact_signal(calc, context);
        // Written before the exact computation replaces the state's signal, so this file still
        // shows the cluster route's chi.
        write_chi_file(context, state.spectra[at(p)].chi_grid.data(), approximate_file_name(p),
                       &calc.unwritten_outputs);
        double approximate = report ? state_exafs_error(context, s) : 0.0;
        state.needs_evaluation = true;
        // The exact run fills `tables` with each member's chi and returns the norm that every
        // cluster error below is relative to.
        const double norm = compute_state_exafs(calc, context, s, true, &tables);
        write_signal_file(state.spectra[at(p)].chi, "precise_EXAFS.dat", signal_file_k_line, &calc.unwritten_outputs);
        write_signal_file(calc.backup_states[at(s)].spectra[at(p)].chi, "approx_EXAFS.dat", signal_file_k_line,
                          &calc.unwritten_outputs);
        double precise = 0.0;
        if (report) {
            precise = state_exafs_error(context, s);
            std::cout << "\tPrecise/approximate residual: " << precise << " / " << approximate << '\n';
        }
        // `!(norm > 0)` catches zero, negative and NaN norms, and isfinite catches an infinite
        // one.
        if (!(norm > 0) || !std::isfinite(norm)) {
            // Without an exact signal to measure against, no error can be told; the clusters stay.
            std::cout << "WARNING: the exact signal of spectrum " << p
                      << " is zero; its clustering precision is not checked." << '\n';
            for (int n = 0; n < context.edge_count; ++n) {
                // Every path is marked, so that the next spectrum or a later check measures them
                // all again.
                for (Path& path : calc.edges[at(context.edge_indices[at(n)])].pathfinder.paths) path.check = true;
            }
            continue;
        }
        int clusters = count_clusters_of_spectrum(calc, context);
        const double precision = context.parameters->doubles[SpectrumDoubleKey::Clustering_precision];
        int pass = 0;
        bool first = true;
        bool unrefinable = false;
        for (;;) {
            // At most 100 passes. The loop also stops once the spectrum holds maximal_clusters per
            // edge: two edges with a cap of 50 stop at 100 clusters.
            if (pass > 99 || clusters >= context.edge_count * maximal_clusters) break;
            evaluate_all(calc, report);
            if (report) approximate = state.spectra[at(p)].residual;
            write_chi_file(context, state.spectra[at(p)].chi_grid.data(), approximate_file_name(p),
                           &calc.unwritten_outputs);
            write_restart_clusters(calc);
            std::cout << "\tTotal number of clusters: " << clusters << '\n';
            if (report) std::cout << "\tPrecise/approximate residual: " << precise << " / " << approximate << '\n';
            print_separator_line();
            double squares = 0.0;
            for (int n = 0; n < context.edge_count; ++n) {
                AbsorberEdge& edge = calc.edges[at(context.edge_indices[at(n)])];
                // Each edge is measured against its own member table, with its structure's weight
                // in state s, and its squared errors join the spectrum's total.
                measure_path_cluster_errors(edge, s, structure_weight(calc, edge, s), tables[at(edge.index)], norm, first);
                squares += squared_cluster_errors(edge);
            }
            std::cout << "\tTotal EXAFS error: " << std::sqrt(squares) << '\n';
            first = false;
            ++pass;
            // Squared errors add, so the total is the root of their sum: cluster errors of 0.03
            // and 0.04 give 0.05.
            if (std::sqrt(squares) <= precision) break;
            // Below an even share of the allowed error every cluster would keep the total within it: the
            // clusters above it are refined.
            const double share = precision / std::sqrt(static_cast<double>(clusters));
            bool split = false;
            for (int n = 0; n < context.edge_count; ++n) {
                if (split_imprecise_paths(calc.edges[at(context.edge_indices[at(n)])], share)) split = true;
            }
            clusters = count_clusters_of_spectrum(calc, context);
            if (!split) {
                // Clusters whose members all sit at one place cannot be split: more passes would change nothing.
                unrefinable = true;
                break;
            }
        }
        // One more evaluation after the loop, so that the chi file and restartClusters.dat written
        // next show the final clusters.
        evaluate_all(calc, report);
        if (report) approximate = state.spectra[at(p)].residual;
        write_chi_file(context, state.spectra[at(p)].chi_grid.data(), approximate_file_name(p),
                       &calc.unwritten_outputs);
        write_restart_clusters(calc);
        if (report) std::cout << "\tPrecise/approximate: " << precise << " / " << approximate << '\n';
        print_separator_line();
        // pass reaches 100 only through the limit at the top of the loop; unrefinable marks a stop
        // where no cluster could be split.
        if (pass == 100 || clusters >= maximal_clusters || unrefinable) std::cout << "\tWARNING! Clustering precision may be insufficient!" << '\n';
        {
            // Kept in its own block, so the format object's lifetime ends right after the timing
            // line.
            SavedNumberFormat format(std::cout);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            std::cout << "\tClustering checked in " << std::fixed << std::setprecision(1) << took.count() << " s: "
                      << clusters << " clusters, " << feff_runs_of_spectrum(calc, context) - runs_before
                      << " FEFF runs" << '\n';
        }
        // Every path is marked, so the next spectrum or a later check begins by measuring all of
        // them.
        for (int n = 0; n < context.edge_count; ++n) {
            for (Path& path : calc.edges[at(context.edge_indices[at(n)])].pathfinder.paths) path.check = true;
        }
    }
    // Puts back every state saved at the start, which undoes the exact computation made on state
    // s.
    for (int i = 0; i < states; ++i) restore_state(calc, i);
    // The exact signals of every member go now; the loop that follows should not carry their pages.
    tables.clear();
    tables.shrink_to_fit();
    return_free_memory();
    return true;
}
