/*
 * Builds a tree of scattering chains around each absorbing atom and groups equivalent chains into
 * nonequivalent paths. run_pathfinder clears the tree, adds one root per absorber, then grows it
 * one level per leg: extend_with_scratch gives each node of the previous level a child for every
 * candidate atom that keeps the closed chain within 2 r_max, and on the first level turns a root's
 * children into that absorber's neighbour list, which later legs choose from. Each node carries
 * its place in a canonical chain frame from place_in_chain_frame, so build_nonequivalent_paths can
 * compare chains by coordinates within signature buckets and then order the paths by R.
 * prune_paths_to_selection later shrinks nodes and paths to a chosen subset, renumbering every
 * parent, root and member index and keeping level_end, the boundaries of each level in nodes, in
 * step.
 */
#include "theory/paths/pathfinder.hpp"

#include "control/process_end.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <numbers>
#include <numeric>
#include <sstream>
#include <unordered_map>

namespace {

// Legs shorter than this join coincident atoms; they would make an atom its own neighbour.
constexpr double coincident = 1e-6;
// A chain whose closing leg is this short ends on the absorber itself and is no path of its own.
constexpr double closing_on_absorber = 0.001;
// Largest difference of the polarization projections e . (s1 - absorber) that two chains may have
// and still be one path; it is only checked when a polarization is given.
constexpr double projection_tolerance = 0.001;
// A path is represented by its first chain (its R, FEFF run and importance): chains further apart in
// length than this are distinct bonds made one, not one bond told apart by rounding.
constexpr double merged_length_spread = 0.02;
// Paths named one by one; a structure far from any crystal would otherwise fill the console.
constexpr int merged_paths_named = 10;

// Converts a signed index for use as a subscript; negative values must be ruled out first, as the
// loops over parent links do.
std::size_t at(std::int32_t i) { return static_cast<std::size_t>(i); }

// Rotations by the frame's stored cosines and sines. Applied in the order z, y, x, they take a
// vector from the crystal axes into the chain frame.
Vec3 turn_z(const Vec3& r, const ChainFrame& f) { return {r.x * f.cos_z - r.y * f.sin_z, r.x * f.sin_z + r.y * f.cos_z, r.z}; }
Vec3 turn_y(const Vec3& r, const ChainFrame& f) { return {r.x * f.cos_y + r.z * f.sin_y, r.y, r.z * f.cos_y - r.x * f.sin_y}; }
Vec3 turn_x(const Vec3& r, const ChainFrame& f) { return {r.x, r.y * f.cos_x - r.z * f.sin_x, r.z * f.cos_x + r.y * f.sin_x}; }

void make_path_node(PathNode& node, const PathNode& parent, const ChunkedTable<PathNode>& nodes, int atom_index,
                    const Vec3& atom, std::int32_t label, const Vec3& polarization) {
    // A child starts from its parent's frame, projection, first distance and root; only a new
    // distinct atom changes them below.
    node.nleg = static_cast<std::int8_t>(parent.nleg + 1);
    node.distinct_atoms = parent.distinct_atoms;
    node.atom_index = atom_index;
    node.label = label;
    node.revisit_level = -1;
    node.polarization_projection = parent.polarization_projection;
    node.first_distance = parent.first_distance;
    node.frame = parent.frame;
    node.root = parent.root;
    node.atom = atom;
    node.revisit = false;
    node.coordinate_count = 0;

    // At two legs the parent is the root, whose own index is never a candidate, so the ancestor
    // search is needed only from three legs on.
    if (node.nleg > 2) {
        for (const PathNode* ancestor = &parent;; ancestor = &nodes[at(ancestor->parent)]) {
            if (ancestor->atom_index == atom_index) {
                node.revisit = true;
                // The level of the nearest earlier node holding the same atom; for example, a
                // chain absorber-A-B-A gives its last node level 2.
                node.revisit_level = ancestor->nleg;
                break;
            }
            if (ancestor->parent < 0) break;
        }
    }
    // A revisited atom adds no coordinates and leaves the frame alone, so descriptor_length grows
    // only with distinct atoms.
    if (!node.revisit) {
        ++node.distinct_atoms;
        const Vec3 r = vec_sub(atom, nodes[at(node.root)].atom);
        place_in_chain_frame(node.distinct_atoms, r, polarization, node.frame, node.polarization_projection,
                             node.first_distance, node.coordinates);
        // Coordinates per new atom: s1 gives 1 (its distance), the next distinct atom 2, and every
        // later one 3.
        node.coordinate_count = static_cast<std::int8_t>(std::min<int>(node.distinct_atoms - 1, 3));
    }
    node.descriptor_length = static_cast<std::int8_t>(parent.descriptor_length + node.coordinate_count);
}

// What must agree exactly between equivalent chains, level by level from the last: revisit level,
// label and coordinate count, folded into one number. Chains are only compared within a bucket of
// equal numbers; a collision merely puts two kinds of chain into one bucket.
std::uint64_t chain_signature(const ChunkedTable<PathNode>& nodes, int node) {
    // FNV-1a over 64 bits: the offset basis here and the prime in mix.
    std::uint64_t signature = 1469598103934665603ull;
    const auto mix = [&signature](std::uint64_t value) {
        signature ^= value;
        signature *= 1099511628211ull;
    };
    // Levels are mixed from the last node back, stopping before the root, so the root's fields
    // never enter the signature and chains of different lengths mix different numbers of values.
    for (int n = node; nodes[at(n)].parent >= 0; n = nodes[at(n)].parent) {
        const PathNode& level = nodes[at(n)];
        mix(static_cast<std::uint64_t>(level.revisit_level + 1));
        mix(static_cast<std::uint64_t>(level.coordinate_count));
        mix(static_cast<std::uint64_t>(level.label));
    }
    return signature;
}

// Chains match when they have equal nleg and, at every level but the root, exact revisit level,
// label and coordinate count, coordinates within finder.tolerance, and, with a polarization,
// projections within projection_tolerance. Roots are not compared, so chains of different
// absorbers can be one path.
bool chains_equivalent(const Pathfinder& finder, int a, int b) {
    const auto& nodes = finder.nodes;
    if (nodes[at(a)].nleg != nodes[at(b)].nleg) return false;
    for (; nodes[at(a)].parent >= 0; a = nodes[at(a)].parent, b = nodes[at(b)].parent) {
        const PathNode& x = nodes[at(a)];
        const PathNode& y = nodes[at(b)];
        if (x.revisit_level != y.revisit_level || x.label != y.label || x.coordinate_count != y.coordinate_count) {
            return false;
        }
        double sum = 0.0;
        for (int c = 0; c < x.coordinate_count; ++c) {
            const double d = x.coordinates[static_cast<std::size_t>(c)] - y.coordinates[static_cast<std::size_t>(c)];
            sum += d * d;
        }
        // Euclidean distance per level. For example, (2.0, 1.0) against (2.3, 1.4) is 0.5 apart,
        // which the default tolerance of 0.5 still accepts.
        if (std::sqrt(sum) > finder.tolerance) return false;
        if (finder.has_polarization && std::abs(x.polarization_projection - y.polarization_projection) > projection_tolerance) {
            return false;
        }
    }
    return true;
}

}  // namespace

void place_in_chain_frame(int distinct_atoms, Vec3 r, const Vec3& polarization, ChainFrame& frame,
                          double& polarization_projection, double& first_distance,
                          std::array<double, 3>& coordinates) {
    // The turns by -phi = -atan2(y, x), pi/2 - theta with theta = acos(z / |r|), and -psi = -atan2(z, y)
    // have their cosines and sines in the components themselves; no angle is needed.
    if (distinct_atoms == 2) {
        // Taken from r before any turn, so it is the projection on the crystal axes.
        polarization_projection = vec_dot(polarization, r);
        const double norm = vec_norm(r);
        first_distance = norm;
        const double planar = std::sqrt(r.x * r.x + r.y * r.y);
        // Without this guard, an s1 straight above or below the absorber would divide by a zero
        // planar length.
        const bool on_z_axis = std::abs(r.x) < 1e-6 && std::abs(r.y) < 1e-6;
        // For r = (3, 4, 0): planar = 5, so cos_z = 0.6 and sin_z = -0.8. turn_z gives (5, 0, 0),
        // then cos_y = 1 and sin_y = 0, so coordinates[0] = 5. s1 always lands on the positive x
        // axis at its distance.
        frame.cos_z = on_z_axis ? 1.0 : r.x / planar;
        frame.sin_z = on_z_axis ? 0.0 : -r.y / planar;
        // A first scatterer displaced onto the absorber has no direction; any frame will do.
        frame.cos_y = norm > 0 ? planar / norm : 1.0;
        frame.sin_y = norm > 0 ? r.z / norm : 0.0;
        r = turn_y(turn_z(r, frame), frame);
        coordinates[0] = r.x;
    } else if (distinct_atoms == 3) {
        // The third distinct atom is first brought into the frame of s1, then turned about x so
        // that its z vanishes and its y becomes sqrt(y^2 + z^2) >= 0; this fixes the xy half-plane
        // for all later atoms.
        r = turn_y(turn_z(r, frame), frame);
        const bool on_x_axis = std::abs(r.z) < 1e-6 && std::abs(r.y) < 1e-6;
        const double planar = std::sqrt(r.y * r.y + r.z * r.z);
        frame.cos_x = on_x_axis ? 1.0 : r.y / planar;
        frame.sin_x = on_x_axis ? 0.0 : -r.z / planar;
        r = turn_x(r, frame);
        coordinates[0] = r.x;
        coordinates[1] = r.y;
    } else {
        // Fourth and later atoms only use the fixed frame they inherit.
        r = turn_x(turn_y(turn_z(r, frame), frame), frame);
        coordinates = {r.x, r.y, r.z};
    }
}

std::int32_t pathfinder_label_id(Pathfinder& finder, const std::string& label) {
    // A linear search, so a label seen before returns its first index and the table holds each
    // label once.
    for (std::size_t i = 0; i < finder.labels.size(); ++i)
        if (finder.labels[i] == label) return static_cast<std::int32_t>(i);
    finder.labels.push_back(label);
    return static_cast<std::int32_t>(finder.labels.size()) - 1;
}

int setup_and_run_pathfinder(Pathfinder& finder, const std::string& absorber_label, int legs, double r_max,
                             double tolerance, int supercell_atom_count, int working_atom_count,
                             const std::vector<Atom>& atoms, const std::vector<std::int32_t>& source_index,
                             int worker_count, int centre_atom, const Atom& polarization, bool has_polarization) {
    // Node fields and level_end are sized for at most max_path_legs legs, so a longer request ends
    // the process.
    if (legs > max_path_legs) {
        std::cout << "ERROR: N_legs " << legs << " exceeds the largest path of " << max_path_legs << " legs!" << '\n';
        end_process(1);
    }
    finder.absorber_label = absorber_label;
    finder.max_nleg = legs;
    finder.r_max = r_max;
    finder.tolerance = tolerance;
    finder.supercell_atom_count = supercell_atom_count;
    finder.working_atom_count = working_atom_count;
    // Only the addresses are kept: both vectors must stay alive and unchanged while the finder
    // reads them.
    finder.atoms = &atoms;
    finder.source_index = &source_index;
    finder.worker_count = worker_count;
    finder.polarization = polarization;
    finder.has_polarization = has_polarization;
    return run_pathfinder(finder, centre_atom);
}

namespace {

// Positions and label ids of the candidates a parent chooses from: the whole working list for a root,
// its absorber's neighbour list otherwise.
struct CandidateList {
    std::vector<Vec3> positions;
    std::vector<std::int32_t> labels;
};

struct SearchScratch {
    CandidateList working;
    std::vector<CandidateList> neighbours;  // per absorber
    // Per candidate, its distance from the current parent's atom; it is reused for every parent.
    std::vector<double> distance;
    // Indices of the candidates that pass both length tests, sorted by that distance.
    std::vector<std::int32_t> order;
};

void extend_with_scratch(Pathfinder& finder, SearchScratch& scratch, int first, int end) {
    // Compares closed lengths, so a chain is kept only while R = closed / 2 stays below r_max.
    const double limit = 2 * finder.r_max;
    const Vec3 polarization = to_vec3(finder.polarization);
    for (int p = first; p < end; ++p) {
        // Read into a copy before children are appended to the same table.
        const PathNode parent = finder.nodes[at(p)];
        const bool is_root = parent.parent < 0;
        const CandidateList& candidates = is_root ? scratch.working : scratch.neighbours[at(parent.root)];
        // The parent's atom_index indexes the same list the candidates come from. This is why a
        // root's index is reset below to the absorber's entry in its own neighbour list.
        const Vec3 from = candidates.positions[at(parent.atom_index)];
        const Vec3 absorber = finder.nodes[at(parent.root)].atom;
        // Only candidates that close the chain within the limit make nodes; they are made in order of
        // increasing leg length (equal lengths in list order), as a scan of the whole sorted list would.
        scratch.order.clear();
        scratch.distance.resize(candidates.positions.size());
        for (std::size_t c = 0; c < candidates.positions.size(); ++c) {
            const double d = vec_distance(candidates.positions[c], from);
            scratch.distance[c] = d;
            // Skips the parent's own atom and any atom on top of it.
            if (static_cast<int>(c) == parent.atom_index || d < coincident) continue;
            const double open = parent.open_length + d;
            // A chain already too long when open cannot close within the limit, so the closing leg
            // is not computed. For example, with r_max = 3 (limit 6), open 5.0 plus a closing leg
            // of 1.5 gives 6.5 and is rejected below.
            if (open > limit) continue;
            const double closed = open + vec_distance(candidates.positions[c], absorber);
            if (closed < limit) scratch.order.push_back(static_cast<std::int32_t>(c));
        }
        // A stable sort, so that candidates of equal distance keep their list order.
        std::stable_sort(scratch.order.begin(), scratch.order.end(), [&](std::int32_t a, std::int32_t b) {
            return scratch.distance[at(a)] < scratch.distance[at(b)];
        });

        const std::size_t first_child = finder.nodes.size();
        for (const std::int32_t c : scratch.order) {
            const double d = scratch.distance[at(c)];
            const double open = parent.open_length + d;
            const double closed = open + vec_distance(candidates.positions[at(c)], absorber);
            PathNode& node = finder.nodes.emplace_back();
            make_path_node(node, parent, finder.nodes, c, candidates.positions[at(c)], candidates.labels[at(c)],
                           polarization);
            node.parent = p;
            node.open_length = open;
            // R is half the closed length, open legs plus the leg back to the absorber.
            node.R = closed / 2;
        }
        if (is_root) {
            // The root's children are its neighbours: later legs choose only among them and the absorber.
            auto& list = finder.neighbours[at(p)];
            auto& sources = finder.neighbour_sources[at(p)];
            CandidateList& own = scratch.neighbours[at(p)];
            list.clear();
            sources.clear();
            // Reset so that a root extended again rebuilds its list rather than appending to it.
            own = {};
            for (std::size_t n = first_child; n < finder.nodes.size(); ++n) {
                PathNode& child = finder.nodes[n];
                sources.push_back((*finder.source_index)[at(child.atom_index)]);
                list.push_back((*finder.atoms)[at(child.atom_index)]);
                own.positions.push_back(child.atom);
                own.labels.push_back(child.label);
                // From here on, each child's atom_index is its place in the absorber's neighbour
                // list, not in the working list.
                child.atom_index = static_cast<std::int32_t>(list.size()) - 1;
            }
            // The absorber goes last in its own list, so later legs can return to it. The root's
            // atom_index is moved to that entry for the lookup of from.
            list.push_back((*finder.atoms)[at(parent.atom_index)]);
            sources.push_back((*finder.source_index)[at(parent.atom_index)]);
            own.positions.push_back(parent.atom);
            own.labels.push_back(parent.label);
            finder.nodes[at(p)].atom_index = static_cast<std::int32_t>(list.size()) - 1;
        }
    }
}

SearchScratch make_search_scratch(Pathfinder& finder) {
    SearchScratch scratch;
    const std::vector<Atom>& atoms = *finder.atoms;
    // Clamped to the atoms given and to a non-negative working count.
    const std::size_t count = std::min(atoms.size(), static_cast<std::size_t>(std::max(0, finder.working_atom_count)));
    scratch.working.positions.reserve(count);
    scratch.working.labels.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        scratch.working.positions.push_back(to_vec3(atoms[i]));
        scratch.working.labels.push_back(pathfinder_label_id(finder, atoms[i].label));
    }
    // One empty list per absorber, filled when that root is extended or copied in by
    // extend_paths_by_one_leg.
    scratch.neighbours.resize(static_cast<std::size_t>(finder.absorber_count));
    return scratch;
}

// A chain joins a path when each of its atoms lies within the tolerance of the representative's, in
// the chain frame with the absorber fixed at its origin: the two legs at the absorber change by up to
// the tolerance, every other leg by up to twice it, so R by up to (nleg - 1) times it either way. Below
// the returned value no two chains of one path differ in R by more than merged_length_spread.
double robustness_keeping_lengths_apart(int nleg) {
    // For nleg = 2 this is 0.02 / 2 = 0.01, and for nleg = 3 it is 0.02 / 4 = 0.005. Longer chains
    // need a smaller robustness.
    const double bound = merged_length_spread / (2.0 * std::max(nleg - 1, 1));
    // Cut to the digits printed, so that the value a user copies is never above the bound.
    return std::floor(bound * 1e5 * (1 + 1e-12)) / 1e5;
}

std::string chain_labels(const Pathfinder& finder, int node) {
    std::string labels;
    for (int n = node; n >= 0; n = finder.nodes[at(n)].parent) {
        // Prepends each level while walking up to the root, giving absorber-s1-...-last, with no
        // dash before the root.
        labels.insert(0, (finder.nodes[at(n)].parent >= 0 ? "-" : "") + node_label(finder, finder.nodes[at(n)]));
    }
    return labels;
}

void warn_of_merged_lengths(const Pathfinder& finder) {
    std::vector<double> shortest(finder.paths.size(), std::numeric_limits<double>::infinity());
    std::vector<double> longest(finder.paths.size(), -std::numeric_limits<double>::infinity());
    // Roots are the first absorber_count nodes and belong to no path.
    for (std::size_t n = static_cast<std::size_t>(finder.absorber_count); n < finder.nodes.size(); ++n) {
        const PathNode& node = finder.nodes[n];
        if (node.path < 0) continue;
        shortest[at(node.path)] = std::min(shortest[at(node.path)], node.R);
        longest[at(node.path)] = std::max(longest[at(node.path)], node.R);
    }
    int merged = 0;
    int most_legs = 0;
    for (std::size_t p = 0; p < finder.paths.size(); ++p) {
        const Path& path = finder.paths[p];
        // Paths whose members span no more than merged_length_spread in R pass silently.
        if (longest[p] - shortest[p] <= merged_length_spread) continue;
        // After ten named paths, only the most legs among the rest are kept. The summary then
        // quotes the smallest bound, which covers all of them.
        if (++merged > merged_paths_named) {
            most_legs = std::max(most_legs, path.nleg);
            continue;
        }
        std::ostringstream line;
        line.setf(std::ios::fixed);
        line.precision(3);
        line << "WARNING: PATH " << chain_labels(finder, path.representative) << " (" << path.nleg << " LEGS) JOINS "
             << path.degeneracy << " CHAINS OF R " << shortest[p] << " TO " << longest[p]
             << " A, REPRESENTED BY R " << path.R << " A: Pathfinder_robustness ";
        line.unsetf(std::ios::fixed);
        line.precision(6);
        line << robustness_keeping_lengths_apart(path.nleg) << " KEEPS THEM APART";
        std::cout << line.str() << '\n';
    }
    if (merged > merged_paths_named) {
        std::cout << "WARNING: " << merged - merged_paths_named << " MORE PATHS JOIN CHAINS WHOSE R DIFFER BY MORE THAN "
                  << merged_length_spread << " A: Pathfinder_robustness " << robustness_keeping_lengths_apart(most_legs)
                  << " KEEPS THEM APART" << '\n';
    }
}

}  // namespace

int run_pathfinder(Pathfinder& finder, int centre_atom) {
    finder.nodes.clear();
    finder.labels.clear();
    finder.current.clear();
    finder.node_sources.clear();
    finder.chain_nodes.clear();
    finder.level_end.fill(0);
    finder.absorber_count = detect_absorbers(finder, centre_atom);
    // Level 1 is the roots [0, absorber_count), and level_end[0] stays 0, so extending level nleg
    // - 1 reads [level_end[nleg - 2], before).
    finder.level_end[1] = finder.absorber_count;
    std::cout << "Detected absorbers: " << finder.absorber_count << '\n';

    finder.neighbours.assign(static_cast<std::size_t>(finder.absorber_count), {});
    finder.neighbour_sources.assign(static_cast<std::size_t>(finder.absorber_count), {});
    SearchScratch scratch = make_search_scratch(finder);
    for (int nleg = 2; nleg <= finder.max_nleg; ++nleg) {
        const int before = static_cast<int>(finder.nodes.size());
        extend_with_scratch(finder, scratch, finder.level_end[static_cast<std::size_t>(nleg - 2)], before);
        finder.level_end[static_cast<std::size_t>(nleg)] = static_cast<std::int32_t>(finder.nodes.size());
        std::cout << "Detected paths (nleg =  " << nleg << ") " << finder.nodes.size() - static_cast<std::size_t>(before)
                  << '\n';
    }
    // Levels above max_nleg end at the table's size, so they read as empty.
    for (std::size_t n = static_cast<std::size_t>(std::max(finder.max_nleg, 1)) + 1; n < finder.level_end.size(); ++n) {
        finder.level_end[n] = static_cast<std::int32_t>(finder.nodes.size());
    }
    // Grouping runs once all levels exist. It reads open_length and R of every non-root node.
    build_nonequivalent_paths(finder);
    std::cout << "Nonequivalent paths: " << finder.paths.size() << '\n';
    warn_of_merged_lengths(finder);
    return static_cast<int>(finder.paths.size());
}

int detect_absorbers(Pathfinder& finder, int centre_atom) {
    // Roots are appended first, and each root is its own root.
    const auto add_root = [&finder](int index) {
        const Atom& atom = (*finder.atoms)[static_cast<std::size_t>(index)];
        PathNode& root = finder.nodes.emplace_back();
        root.atom_index = index;
        root.label = pathfinder_label_id(finder, atom.label);
        root.atom = to_vec3(atom);
        root.root = static_cast<std::int32_t>(finder.nodes.size()) - 1;
    };
    if (centre_atom >= 0) {
        add_root(centre_atom);
    } else {
        // Without a centre atom, every supercell atom with the absorber label is a root. With none
        // found, no roots exist and the search adds no nodes.
        for (int i = 0; i < finder.supercell_atom_count; ++i) {
            if ((*finder.atoms)[static_cast<std::size_t>(i)].label == finder.absorber_label) add_root(i);
        }
    }
    return static_cast<int>(finder.nodes.size());
}

int extend_paths_by_one_leg(Pathfinder& finder, int first, int end) {
    // Rebuilds the per-absorber candidate lists from finder.neighbours, which must already hold
    // each absorber's neighbours, so nodes below the roots can be extended again outside
    // run_pathfinder.
    SearchScratch scratch = make_search_scratch(finder);
    for (std::size_t a = 0; a < scratch.neighbours.size(); ++a) {
        for (std::size_t j = 0; j < finder.neighbours[a].size(); ++j) {
            scratch.neighbours[a].positions.push_back(to_vec3(finder.neighbours[a][j]));
            scratch.neighbours[a].labels.push_back(pathfinder_label_id(finder, finder.neighbours[a][j].label));
        }
    }
    extend_with_scratch(finder, scratch, first, end);
    return static_cast<int>(finder.nodes.size());
}

void build_nonequivalent_paths(Pathfinder& finder) {
    auto& nodes = finder.nodes;
    std::vector<Path> paths;
    std::unordered_map<std::uint64_t, std::vector<std::int32_t>> buckets;
    for (std::size_t n = static_cast<std::size_t>(finder.absorber_count); n < nodes.size(); ++n) {
        PathNode& node = nodes[n];
        node.path = -1;
        // When the closing leg is about zero (2R = open + closing), the chain ends on the absorber
        // itself, so the node joins no path.
        if (std::abs(node.open_length - 2 * node.R) <= closing_on_absorber) continue;
        // Equivalent chains share their signature, so only representatives in the same bucket can match;
        // scanning a bucket in creation order keeps the first matching path.
        std::vector<std::int32_t>& bucket = buckets[chain_signature(nodes, static_cast<int>(n))];
        for (const std::int32_t p : bucket) {
            if (chains_equivalent(finder, static_cast<int>(n), paths[at(p)].representative)) {
                node.path = p;
                ++paths[at(p)].degeneracy;
                break;
            }
        }
        if (node.path >= 0) continue;
        Path path;
        path.nleg = node.nleg;
        path.descriptor_length = node.descriptor_length;
        path.root = node.root;
        // A new path takes the finder's state count at the time it is grouped.
        path.state_count = finder.state_count;
        path.R = node.R;
        path.representative = static_cast<std::int32_t>(n);
        path.degeneracy = 1;
        node.path = static_cast<std::int32_t>(paths.size());
        bucket.push_back(node.path);
        paths.push_back(std::move(path));
    }

    std::vector<std::int32_t> order(paths.size());
    std::iota(order.begin(), order.end(), 0);
    // Stable, so paths with equal R keep their creation order.
    std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        return paths[at(a)].R < paths[at(b)].R;
    });
    std::vector<std::int32_t> renumbered(paths.size());
    finder.paths.clear();
    finder.paths.reserve(paths.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        renumbered[at(order[i])] = static_cast<std::int32_t>(i);
        finder.paths.push_back(std::move(paths[at(order[i])]));
        // Every path starts at the initial importance, whatever it held before.
        finder.paths.back().importance = path_tree_initial_importance;
    }
    for (PathNode& node : nodes) {
        // Node path indices follow the sorted order.
        if (node.path >= 0) node.path = renumbered[at(node.path)];
    }
    // One slot per path, all zero, to be filled with the selection prune_paths_to_selection reads.
    finder.selected_paths.assign(finder.paths.size(), 0);
}

void prune_paths_to_selection(Pathfinder& finder, int n) {
    auto& nodes = finder.nodes;
    // Requires at least n valid path indices in selected_paths. Entries are kept in selected
    // order, and unselected paths map to -1.
    std::vector<std::int32_t> new_index_of_old(finder.paths.size(), -1);
    std::vector<Path> kept;
    kept.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const std::int32_t old = finder.selected_paths[static_cast<std::size_t>(i)];
        kept.push_back(finder.paths[at(old)]);
        kept.back().members.clear();
        kept.back().chains.clear();
        kept.back().members.reserve(static_cast<std::size_t>(kept.back().degeneracy));
        kept.back().degeneracy = 0;
        // When an index is listed twice, its members go only to the first copy; the later copy
        // keeps zero degeneracy and no members.
        if (new_index_of_old[at(old)] < 0) new_index_of_old[at(old)] = i;
    }
    for (std::size_t i = static_cast<std::size_t>(finder.absorber_count); i < nodes.size(); ++i) {
        PathNode& node = nodes[i];
        const std::int32_t old = node.path;
        node.path = -1;
        // Every node is first marked dropped; the members of kept paths are cleared of the mark
        // here and their ancestors below.
        node.dropped = true;
        if (old < 0 || new_index_of_old[at(old)] < 0) continue;
        node.path = new_index_of_old[at(old)];
        node.dropped = false;
        Path& path = kept[at(node.path)];
        path.members.push_back(static_cast<std::int32_t>(i));
        ++path.degeneracy;
    }
    // Roots always survive, so the first absorber_count nodes of the compact table are still the
    // roots.
    for (std::size_t i = 0; i < static_cast<std::size_t>(finder.absorber_count); ++i) nodes[i].dropped = false;
    // Parents precede their children, so one backward pass keeps every ancestor of a kept node.
    for (std::size_t i = nodes.size(); i-- > 0;) {
        if (!nodes[i].dropped && nodes[i].parent >= 0) nodes[at(nodes[i].parent)].dropped = false;
    }

    // Old node index to new, or -1 for a dropped node. Order is kept, so parents still precede
    // children.
    std::vector<std::int32_t> new_node(nodes.size(), -1);
    ChunkedTable<PathNode> compact;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].dropped) continue;
        new_node[i] = static_cast<std::int32_t>(compact.size());
        compact.push_back(nodes[i]);
    }
    // Levels stay contiguous in the compact table, so the last index seen at each level gives its
    // end. max_nleg becomes the deepest level still present.
    finder.max_nleg = 1;
    for (std::size_t i = 0; i < compact.size(); ++i) {
        PathNode& node = compact[i];
        node.root = new_node[at(node.root)];
        if (node.parent < 0) continue;
        const std::int32_t parent = new_node[at(node.parent)];
        // A kept node whose parent was dropped would break the tree; the backward pass above rules
        // this out.
        if (parent < 0) {
            std::cout << "ERROR with parents!" << '\n';
            end_process(1);
        }
        node.parent = parent;
        finder.level_end[static_cast<std::size_t>(node.nleg)] = static_cast<std::int32_t>(i) + 1;
        finder.max_nleg = node.nleg;
    }
    // Empty levels above the deepest one end at the table's size, as in run_pathfinder.
    for (std::size_t level = static_cast<std::size_t>(finder.max_nleg) + 1; level < finder.level_end.size(); ++level) {
        finder.level_end[level] = static_cast<std::int32_t>(compact.size());
    }
    for (Path& path : kept) {
        path.representative = new_node[at(path.representative)];
        path.root = new_node[at(path.root)];
        for (std::int32_t& member : path.members) member = new_node[at(member)];
    }
    finder.nodes = std::move(compact);
    finder.paths = std::move(kept);
    // These tables are indexed by the old node or path numbers, so they are emptied rather than
    // left stale.
    finder.selected_paths.clear();
    finder.current.clear();
    finder.node_sources.clear();
    finder.chain_nodes.clear();
}

void set_state_count_on_paths(Pathfinder& finder, int n) {
    finder.state_count = n;
    // Keeps the finder's count and every path's copy equal.
    for (Path& path : finder.paths) path.state_count = n;
}

void free_pathfinder_arrays(Pathfinder& finder) {
    // Empties the tree, the paths and the per-node tables. The search settings, scratch and state
    // tables are left as they are.
    finder.neighbours = {};
    finder.neighbour_sources = {};
    finder.paths = {};
    finder.nodes.clear();
    finder.selected_paths = {};
    finder.current = {};
    finder.node_sources = {};
    finder.chain_nodes = {};
    finder.labels = {};
}
