/*
 * Computes FEFF signals for an edge's paths, either for every member of every path or for one
 * representative geometry per cluster. Both kinds go through run_feff_batches with two lambdas:
 * the first writes one path block per item, the second places FEFF's rows for that item on the
 * fixed grid of path_chi_points. Member signals are averaged over absorbers and summed in member
 * order into a state's chi grid. Each cluster records the coordinates and potentials FEFF was run
 * on and sets has_feff_signal. So write_cluster_paths_and_run_feff skips clusters whose
 * representative is unchanged, and restore_held_cluster_signals reruns exactly the held
 * geometries.
 */
#include "theory/feff/cluster_feff.hpp"

#include "control/process_end.hpp"
#include "theory/feff/absorber_edge.hpp"
#include "theory/feff/feff_outputs.hpp"
#include "theory/feff/feff_run.hpp"
#include "theory/feff/path_runs.hpp"
#include "theory/paths/pathfinder.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iostream>
#include <ostream>

namespace {

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

struct MemberItem {
    int path = 0;
    int member = 0;
};

struct ClusterItem {
    int path = 0;
    int cluster = 0;
};

// Only the first min(nleg, max_cluster_atoms) atoms are copied; the rest keep PathGeometry's
// defaults.
PathGeometry representative_geometry(const Cluster& cluster, int nleg) {
    PathGeometry geometry;
    for (int a = 0; a < std::min(nleg, max_cluster_atoms); ++a) {
        geometry.atoms[at(a)] = cluster.representative_atoms[at(a)];
        geometry.potential_indices[at(a)] = cluster.representative_potentials[at(a)];
    }
    return geometry;
}

// Member runs are large: each list of a folder holds at most this many members, so that the chip files
// waiting to be read in all folders at once stay within some hundred megabytes.
constexpr int member_blocks_per_list = 2000;

// The cluster's FEFF arrays were read for a representative with the same atoms at the same places.
bool holds_signal_of_representative(const Cluster& cluster, int nleg) {
    // The comparison is exact, so any change of a coordinate or potential index, however small,
    // needs a new FEFF run.
    if (!cluster.has_feff_signal) return false;
    for (int a = 0; a < std::min(nleg, max_cluster_atoms); ++a) {
        const Atom& atom = cluster.representative_atoms[at(a)];
        const std::size_t c = 3 * at(a);
        if (atom.x != cluster.feff_coordinates[c] || atom.y != cluster.feff_coordinates[c + 1] ||
            atom.z != cluster.feff_coordinates[c + 2] ||
            cluster.representative_potentials[at(a)] != cluster.feff_potentials[at(a)])
            return false;
    }
    return true;
}

void remember_signal_of_representative(Cluster& cluster, int nleg) {
    for (int a = 0; a < std::min(nleg, max_cluster_atoms); ++a) {
        const Atom& atom = cluster.representative_atoms[at(a)];
        const std::size_t c = 3 * at(a);
        cluster.feff_coordinates[c] = atom.x;
        cluster.feff_coordinates[c + 1] = atom.y;
        cluster.feff_coordinates[c + 2] = atom.z;
        cluster.feff_potentials[at(a)] = cluster.representative_potentials[at(a)];
    }
    cluster.has_feff_signal = true;
}

}  // namespace

std::size_t member_chi_table_bytes(const Pathfinder& finder) {
    // As compute_member_chi_with_feff sizes it: one signal per member of every path.
    std::size_t bytes = sizeof(MemberChiTable::value_type) * finder.paths.size();
    for (const Path& path : finder.paths) {
        bytes += path.members.size() * (sizeof(MemberChiTable::value_type::value_type) + path_chi_points * sizeof(double));
    }
    return bytes;
}

std::int64_t member_count(const Pathfinder& finder) {
    std::int64_t count = 0;
    for (const Path& path : finder.paths) count += static_cast<std::int64_t>(path.members.size());
    return count;
}

namespace {

// Lists are capped at member_blocks_per_list members, rather than the per-path cap used for
// cluster runs.
FeffBatchLayout member_batch_layout(const AbsorberEdge& edge, int count) {
    return feff_batch_layout(count, feff_worker_folder_count(edge), member_blocks_per_list);
}

}  // namespace

int member_feff_run_count(const AbsorberEdge& edge) {
    const int count = static_cast<int>(member_count(edge.pathfinder));
    return feff_batch_run_count(count, member_batch_layout(edge, count));
}

void compute_member_chi_with_feff(AbsorberEdge& edge, double* state_chi_grid, double weight, MemberChiTable& members,
                                  bool one_dimensional) {
    Pathfinder& finder = edge.pathfinder;
    // max keeps the division defined when absorber_count is 0; each member's chi is divided by
    // this count.
    const double absorbers = static_cast<double>(std::max(1, finder.absorber_count));
    members.assign(finder.paths.size(), {});
    // Items flatten (path, member) in path order, then member order; a batch item number indexes
    // this list in both lambdas.
    std::vector<MemberItem> items;
    for (std::size_t p = 0; p < finder.paths.size(); ++p) {
        const Path& path = finder.paths[p];
        members[p].assign(path.members.size(), std::vector<double>(path_chi_points, 0.0));
        for (std::size_t m = 0; m < path.members.size(); ++m)
            items.push_back({static_cast<int>(p), static_cast<int>(m)});
    }
    const int count = static_cast<int>(items.size());

    const auto write_item = [&](int item, const BatchSlot& slot, std::ostream& out) {
        const MemberItem& member = items[at(item)];
        const Path& path = finder.paths[at(member.path)];
        PathGeometry geometry;
        // The one-dimensional model uses a single-scattering representative, written with at most
        // 2 legs.
        if (one_dimensional) {
            single_scattering_representative(finder, path, geometry, member.member);
        } else {
            path_geometry_of_member(finder, path, geometry, member.member, false);
        }
        write_path_block(out, geometry, slot.index, 1.0, one_dimensional ? std::min(path.nleg, 2) : path.nleg);
    };
    const auto use_chip = [&](int item, const std::vector<FeffRow>& rows) {
        const MemberItem& member = items[at(item)];
        std::vector<double>& target = members[at(member.path)][at(member.member)];
        // Column 1 of FEFF's rows is taken as chi.
        place_on_fixed_grid(rows, 1, target.data(), path_chi_points);
        for (double& value : target) value /= absorbers;
    };
    run_feff_batches(edge, count, member_batch_layout(edge, count), write_item, use_chip);

    // The members' sum in member order: FEFF's own sum in chi.dat, rounded once per folder, would change
    // with the way the members were shared out between the folders, that is with the thread count.
    std::vector<double> total(path_chi_points, 0.0);
    for (const MemberItem& item : items) {
        const std::vector<double>& chi = members[at(item.path)][at(item.member)];
        for (int i = 0; i < path_chi_points; ++i) total[at(i)] += chi[at(i)];
    }
    // Point i of the sum goes to state_chi_grid[i + 1], scaled by weight, and is added to what the
    // grid already holds.
    for (int i = 0; i < path_chi_points; ++i) state_chi_grid[i + 1] += total[at(i)] * weight;
}

namespace {

int cluster_legs(const Path& path, bool one_dimensional) { return one_dimensional ? std::min(path.nleg, 2) : path.nleg; }

// The geometry whose signal the cluster holds: the representative's atoms at the places FEFF had them.
PathGeometry held_signal_geometry(const Cluster& cluster, int nleg) {
    PathGeometry geometry = representative_geometry(cluster, nleg);
    for (int a = 0; a < std::min(nleg, max_cluster_atoms); ++a) {
        const std::size_t c = 3 * at(a);
        Atom& atom = geometry.atoms[at(a)];
        atom.x = cluster.feff_coordinates[c];
        atom.y = cluster.feff_coordinates[c + 1];
        atom.z = cluster.feff_coordinates[c + 2];
        geometry.potential_indices[at(a)] = cluster.feff_potentials[at(a)];
    }
    return geometry;
}

// Sends the given geometry of every listed cluster through FEFF and stores the cluster's signal,
// effective amplitude and effective phase.
void run_feff_on_clusters(AbsorberEdge& edge, bool one_dimensional, const std::vector<ClusterItem>& items,
                          const std::vector<PathGeometry>& geometries) {
    Pathfinder& finder = edge.pathfinder;
    if (items.empty()) return;
    std::vector<double> reff(items.size());
    for (std::size_t j = 0; j < items.size(); ++j) {
        const Path& path = finder.paths[at(items[j].path)];
        reff[j] = half_closed_length(geometries[j], cluster_legs(path, one_dimensional));
        // The negated comparison also catches NaN; any half length below 0.5 ends the run as an
        // empty cluster.
        if (!(reff[j] >= 0.5)) {
            std::cout << "ERROR: empty cluster!" << '\n';
            end_process(1);
        }
    }
    const int count = static_cast<int>(items.size());
    // The experimental override applies only on edge index 0 and, below, only to path 0.
    const bool experimental = edge.use_experimental_amplitude_phase && edge.index == 0;

    const auto write_item = [&](int item, const BatchSlot& slot, std::ostream& out) {
        const Path& path = finder.paths[at(items[at(item)].path)];
        const int legs = cluster_legs(path, one_dimensional);
        write_path_block(out, geometries[at(item)], slot.index, 1.0, legs);
    };
    const auto use_chip = [&](int item, const std::vector<FeffRow>& rows) {
        const ClusterItem& cluster = items[at(item)];
        Path& path = finder.paths[at(cluster.path)];
        // Each cluster owns the slice of path_chi_points values starting at cluster index times
        // path_chi_points in each of the path's arrays.
        const std::size_t offset = at(cluster.cluster) * path_chi_points;
        double* chi = &path.cluster_chi[offset];
        double* amplitude = &path.cluster_amplitude[offset];
        double* phase = &path.cluster_phase[offset];
        // Columns 1, 2 and 4 of the rows give chi, amplitude and phase.
        place_on_fixed_grid(rows, 1, chi, path_chi_points);
        place_on_fixed_grid(rows, 2, amplitude, path_chi_points);
        place_on_fixed_grid(rows, 4, phase, path_chi_points);
        const double r = reff[at(item)];
        for (int i = 0; i < path_chi_points; ++i) {
            // At i = 20, k = 1.0, and with r = 2.5 the amplitude is multiplied by 6.25; chi is
            // multiplied by k alone.
            const double k = 0.05 * i;
            amplitude[i] = k * r * r * amplitude[i] / 1.0;
            // The experimental values replace the scaled ones, so they are used as given; cos and
            // sin are then taken of whichever phase remains.
            if (experimental && cluster.path == 0) {
                amplitude[i] = edge.experimental_amplitude[at(i)];
                phase[i] = edge.experimental_phase[at(i)];
            }
            chi[i] = k * chi[i] / 1.0;
            path.cluster_phase_cos[offset + at(i)] = std::cos(phase[i]);
            path.cluster_phase_sin[offset + at(i)] = std::sin(phase[i]);
        }
    };
    // Cluster runs use the per-path-list cap instead of member_blocks_per_list.
    run_feff_batches(edge, count, feff_batch_layout(count, feff_worker_folder_count(edge), max_blocks_per_path_list),
                     write_item, use_chip);
}

// The clusters of the edge to send through FEFF, with the geometry of each: those for which `choose`
// (path, cluster, legs, geometry out) says so.
template <class Choose>
void clusters_to_run(const Pathfinder& finder, bool one_dimensional, Choose choose, std::vector<ClusterItem>& items,
                     std::vector<PathGeometry>& geometries) {
    // Items and geometries are appended in pairs, path by path and cluster by cluster, so equal
    // indices belong together.
    for (std::size_t p = 0; p < finder.paths.size(); ++p) {
        const Path& path = finder.paths[p];
        const int legs = cluster_legs(path, one_dimensional);
        for (int u = 0; u < path.cluster_count; ++u) {
            PathGeometry geometry;
            if (!choose(path, path.clusters[at(u)], legs, geometry)) continue;
            items.push_back({static_cast<int>(p), u});
            geometries.push_back(geometry);
        }
    }
}

}  // namespace

void write_cluster_paths_and_run_feff(AbsorberEdge& edge, bool one_dimensional) {
    Pathfinder& finder = edge.pathfinder;
    std::vector<ClusterItem> items;
    std::vector<PathGeometry> geometries;
    clusters_to_run(finder, one_dimensional, [](const Path& path, const Cluster& cluster, int legs, PathGeometry& geometry) {
        // Unchecked paths, empty clusters and clusters whose representative FEFF already ran
        // unchanged are all skipped.
        if (!path.check || cluster.member_count == 0 || holds_signal_of_representative(cluster, legs)) return false;
        geometry = representative_geometry(cluster, legs);
        return true;
    }, items, geometries);
    run_feff_on_clusters(edge, one_dimensional, items, geometries);
    // A signal is recorded only after all runs have been stored, so a cluster is marked only once
    // its arrays hold the new signal.
    for (const ClusterItem& item : items) {
        Path& path = finder.paths[at(item.path)];
        remember_signal_of_representative(path.clusters[at(item.cluster)], cluster_legs(path, one_dimensional));
    }
}

void restore_held_cluster_signals(AbsorberEdge& edge, bool one_dimensional) {
    std::vector<ClusterItem> items;
    std::vector<PathGeometry> geometries;
    // Any cluster holding a signal is rerun at the stored coordinates, not at its current
    // representative; the recorded coordinates stay as they were.
    clusters_to_run(edge.pathfinder, one_dimensional, [](const Path&, const Cluster& cluster, int legs, PathGeometry& geometry) {
        if (!cluster.has_feff_signal) return false;
        geometry = held_signal_geometry(cluster, legs);
        return true;
    }, items, geometries);
    run_feff_on_clusters(edge, one_dimensional, items, geometries);
}
