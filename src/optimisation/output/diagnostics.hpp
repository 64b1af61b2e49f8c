#pragma once

#include "theory/feff/cluster_feff.hpp"

struct AbsorberEdge;
struct Calculation;
struct SpectrumContext;

// Measures how far the cluster route is from the exact signal (every member through FEFF) for the last
// state of the population, splits the clusters of the paths that are not precise enough, and repeats
// until every path passes or a limit is reached; reports on the console, writes the comparison files and
// "restartClusters.dat", and puts every state back as it was. With `report` the residual lines are added.
bool check_clustering_precision(Calculation& calc, bool report);
// Measures, for state `state`, in which the edge's structure has weight `weight`, the error of every
// cluster of every marked path of the edge (every path on the first pass) and clears the paths' marks:
// the norm of the cluster's approximate minus exact k^k_power chi on the spectrum's fitted points,
// relative to the root of `norm` (what compute_state_exafs returns for the exact signal).
void measure_path_cluster_errors(AbsorberEdge& edge, int state, double weight, const MemberChiTable& members,
                                 double norm, bool first_pass);
// The sum of the squared errors of the edge's clusters, as last measured.
double squared_cluster_errors(const AbsorberEdge& edge);
// Splits the wide clusters of every path of the edge that has a cluster whose error exceeds `share`, and
// marks those paths for the next pass. True when some cluster was split.
bool split_imprecise_paths(AbsorberEdge& edge, double share);
// Writes "restartClusters.dat": per edge its paths, per path its clusters with their centroids, counts,
// spreads and errors. A file that cannot be written gives a warning.
void write_restart_clusters(Calculation& calc);
int count_clusters_of_spectrum(const Calculation& calc, const SpectrumContext& context);
