#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct AbsorberEdge;
struct Pathfinder;

// The exact signal of every member of every path of an edge: [path][member] -> path_chi_points values.
using MemberChiTable = std::vector<std::vector<std::vector<double>>>;

// Sends every member chain of every path, at the tree's current geometry, through FEFF as a path of its
// own (degeneracy 1), in large lists on the worker folders' threads, removing every chip file once read.
// Each member's signal divided by the absorber count goes to the table; the sum of the members' signals
// in member order, times `weight` / absorber count, is added to `state_chi_grid` (403 points, point
// i + 1 for k = 0.05 i). In the one-dimensional model a member is its two-atom substitute at its
// current length, as the cluster representatives are.
void compute_member_chi_with_feff(AbsorberEdge& edge, double* state_chi_grid, double weight, MemberChiTable& members,
                                  bool one_dimensional);
// Bytes of the table above for the edge's paths.
std::size_t member_chi_table_bytes(const Pathfinder& finder);
// Members of every path of the edge, and the FEFF runs that compute_member_chi_with_feff makes for them.
std::int64_t member_count(const Pathfinder& finder);
int member_feff_run_count(const AbsorberEdge& edge);

// Sends the representative of every non-empty cluster of every marked path through FEFF, unless the
// cluster already holds the signal of a representative with the same atoms at the same places, and
// stores the cluster's signal, effective amplitude and effective phase (with the experimental amplitude
// and phase in place of FEFF's for the first path of the first edge when they are in use). In the one-dimensional
// model the representatives are two-atom substitutes and go through FEFF as single-scattering paths.
void write_cluster_paths_and_run_feff(AbsorberEdge& edge, bool one_dimensional);
// Gives every cluster that holds a signal (restored from a restart file, with its arrays empty) the
// signal of the geometry it was made for, which need not be the cluster's representative now: a
// representative changes at every evaluation of the population, its signal only at a pass that runs FEFF.
void restore_held_cluster_signals(AbsorberEdge& edge, bool one_dimensional);
