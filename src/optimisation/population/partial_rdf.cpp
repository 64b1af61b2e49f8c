/*
 * Builds radial distribution histograms for each absorber edge and writes them, one block per
 * edge, into each spectrum's RDF file. compute_partial_rdf counts, around every absorbing atom of
 * a state, the distances to the atoms of each species, using periodic copies when the structure
 * has periodic boundaries. compute_rdf_histograms instead bins the lengths of each path's counted
 * chains. The rdf_per_path flag, set by whichever filled the tables last, tells write_rdf_block
 * whether the columns are species or paths. init_absorber_rdf must run first, because it sets the
 * bin count and the species rows.
 */
#include "optimisation/population/partial_rdf.hpp"

#include "control/calculation.hpp"
#include "control/output_file.hpp"
#include "control/process_end.hpp"
#include "optimisation/population/state.hpp"
#include "optimisation/population/state_exafs.hpp"
#include "structure/atom.hpp"
#include "structure/periodic_images.hpp"
#include "structure/structure.hpp"
#include "theory/feff/absorber_edge.hpp"
#include "theory/paths/path_lengths.hpp"
#include "theory/paths/pathfinder.hpp"
#include "spectra/spectrum_context.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr double rdf_range = 10.0;  // angstrom, the same for every histogram
constexpr const char* block_end = "#################################################";

std::size_t at(int i) { return static_cast<std::size_t>(i); }

int structure_index_of(const Calculation& calc, const Structure& structure) {
    // Pointer difference, so the structure must be an element of calc.structures.
    return static_cast<int>(&structure - calc.structures.data());
}

// Working-list positions of structure j in the state; images move with their supercell atoms. The first
// `count` entries only when a count is given.
std::vector<Atom> state_positions(const State& state, int j, int count = -1) {
    const Structure& structure = state.structures[j];
    if (count < 0) count = structure.working_count;
    std::vector<Atom> positions;
    positions.reserve(at(count));
    for (int i = 0; i < count; ++i) positions.push_back(get_atom_position(state, j, i));
    return positions;
}

void fill_edge_histograms(const Calculation& calc, AbsorberEdge& edge, const State& state) {
    const Structure& structure = *edge.structure;
    const double bin_width = edge.spectrum->doubles[SpectrumDoubleKey::RDF_bin_width];
    const std::string& absorber = edge.spectrum->strings[SpectrumStringKey::Edge];
    // Every row is cleared, including path rows that an earlier fill_path_histograms added beyond
    // the species count.
    for (std::vector<double>& histogram : edge.rdf_histograms) std::fill(histogram.begin(), histogram.end(), 0.0);
    edge.rdf_per_path = false;

    // The working list holds the images the paths need, within R_max_for_FEFF: the histograms reach
    // farther, so with periodic boundaries every copy of the supercell within their range counts.
    const bool periodic = structure.parameters->bools[StructureBoolKey::pbc];
    const Lattice supercell = make_lattice(structure.cell_vectors, structure.supercell_lengths);
    // Only the first atom_count entries, the supercell atoms, are taken; images come from the
    // translations below instead.
    const std::vector<Atom> positions = state_positions(state, structure_index_of(calc, structure), structure.atom_count);
    std::vector<int> species(at(structure.atom_count));
    for (int j = 0; j < structure.atom_count; ++j) {
        // An atom whose label matches no species ends the run with code 5.
        species[at(j)] = find_species_of_label(structure, structure.working_atoms[at(j)].label);
        if (species[at(j)] < 0) {
            std::cout << "ERROR: UNIDENTIFIED ATOM LABEL!" << '\n';
            end_process(5);
        }
    }

    int absorbers = 0;
    for (int i = 0; i < structure.atom_count; ++i) {
        // Absorbers are the atoms whose label equals the spectrum's Edge string.
        if (structure.working_atoms[at(i)].label != absorber) continue;
        ++absorbers;
        for (int j = 0; j < structure.atom_count; ++j) {
            std::vector<double>& histogram = edge.rdf_histograms[at(species[at(j)])];
            // Distances within one bin width of the absorber are not counted: bin 0 stays empty.
            const auto count = [&](double d) {
                if (d < rdf_range && d > bin_width) histogram[static_cast<std::size_t>(d / bin_width)] += 1.0;
            };
            if (!periodic) {
                if (j != i) count(atom_distance(positions[at(j)], positions[at(i)]));
                continue;
            }
            // Each copy of j's displacement from i within rdf_range counts, including i's own
            // images; i itself, at distance 0, is dropped by the bin-width cut.
            for_each_translation_within(supercell, atom_add(positions[at(j)], atom_negate(positions[at(i)])), rdf_range,
                                        [&](const std::array<long long, 3>&, const Atom& shifted) { count(atom_norm(shifted)); });
        }
    }
    // Without absorbing atoms the histograms stay zero rather than 0/0.
    if (absorbers == 0) return;
    // Counts per absorber and per angstrom: 8 counts in a bin with 2 absorbers and width 0.1 give
    // 8 / 2 / 0.1 = 40.
    const double scale = (1.0 / absorbers) / bin_width;
    for (std::vector<double>& histogram : edge.rdf_histograms) {
        // The extra last entry of each row is left unscaled; no row is ever written from it.
        for (int b = 0; b < edge.rdf_bin_count; ++b) histogram[at(b)] *= scale;
    }
}

// Histogram p holds path p, so the table needs a row for every path as well as for every species.
void fill_path_histograms(AbsorberEdge& edge) {
    const Pathfinder& finder = edge.pathfinder;
    const double bin_width = edge.spectrum->doubles[SpectrumDoubleKey::RDF_bin_width];
    const std::size_t rows = std::max(at(edge.structure->species_count), finder.paths.size());
    if (edge.rdf_histograms.size() < rows) edge.rdf_histograms.resize(rows);
    // Each row is reset to rdf_bin_count + 1 zeros, so rows for species beyond the paths print as
    // 0.
    for (std::vector<double>& histogram : edge.rdf_histograms) histogram.assign(at(edge.rdf_bin_count + 1), 0.0);
    edge.rdf_per_path = true;
    for (std::size_t p = 0; p < finder.paths.size(); ++p) {
        const Path& path = finder.paths[p];
        std::vector<double>& histogram = edge.rdf_histograms[p];
        for (const std::int32_t member : path.members) {
            // chain_length gives each counted chain's present length; chains within one bin width
            // of the absorber or at rdf_range and beyond are not counted.
            const double d = chain_length(finder, member);
            if (d < rdf_range && d > bin_width) histogram[static_cast<std::size_t>(d / bin_width)] += 1.0;
        }
        // With no absorbers the raw counts are left unscaled rather than divided by zero.
        if (finder.absorber_count <= 0) continue;
        // Scaled like the species histograms but weighted by the path's scale: 3 chains in a bin,
        // scale 1.5, 1 absorber and width 0.05 give 3 * 1.5 / 1 / 0.05 = 90.
        const double scale = path.scale / finder.absorber_count / bin_width;
        for (int b = 0; b < edge.rdf_bin_count; ++b) histogram[at(b)] *= scale;
    }
}

// The column of path p: the absorber, the label of the path's last scatterer and the path's number.
std::string path_column_name(const AbsorberEdge& edge, std::size_t p) {
    const Pathfinder& finder = edge.pathfinder;
    const PathNode& node = finder.nodes[at(finder.paths[p].representative)];
    // Path 2 on edge "Cu" whose representative node is labelled O gives "Cu-O_p2".
    return edge.spectrum->strings[SpectrumStringKey::Edge] + '-' + node_label(finder, node) + "_p" + std::to_string(p);
}

}  // namespace

void init_absorber_rdf(AbsorberEdge& edge, State* current_states) {
    edge.states = current_states;
    const double bin_width = edge.spectrum->doubles[SpectrumDoubleKey::RDF_bin_width];
    // Bins cover 0 to rdf_range: a width of 0.03 gives ceil(333.3) = 334 bins, and each row holds
    // one entry more than that.
    edge.rdf_bin_count = static_cast<std::int32_t>(std::ceil(rdf_range / bin_width));
    edge.rdf_histograms.assign(at(edge.structure->species_count), std::vector<double>(at(edge.rdf_bin_count + 1), 0.0));
}

void compute_partial_rdf(Calculation& calc, int state_index) {
    const State& state = calc.current_states[at(state_index)];
    // Every edge is filled for the state before any file is written, because one file gathers
    // several edges.
    for (int e = 0; e < calc.absorber_edge_count; ++e) fill_edge_histograms(calc, calc.edges[at(e)], state);
    for (int s = 0; s < calc.parameters.ints[IntKey::Number_of_spectra]; ++s) write_rdf_file(calc, calc.spectra[at(s)]);
}

void compute_rdf_histograms(Calculation& calc, int state_index) {
    for (int e = 0; e < calc.absorber_edge_count; ++e) {
        AbsorberEdge& edge = calc.edges[at(e)];
        // Without the one-dimensional model the lengths follow the atoms: those of the state asked for.
        if (!calc.flags.oneD && !edge.pathfinder.paths.empty() && state_index >= 0 &&
            at(state_index) < calc.current_states.size())
            apply_state_to_edge(calc, edge, state_index);
        fill_path_histograms(edge);
    }
    for (int s = 0; s < calc.parameters.ints[IntKey::Number_of_spectra]; ++s) write_rdf_file(calc, calc.spectra[at(s)]);
}

void write_rdf_file(Calculation& calc, const SpectrumContext& context) {
    const std::string& file_name = context.parameters->strings[SpectrumStringKey::File_for_partial_RDFs];
    write_whole_file(file_name, [&](std::ostream& out) {
        // Blocks follow the spectrum's own list of edge indices.
        for (int e = 0; e < context.edge_count; ++e) write_rdf_block(calc.edges[at(context.edge_indices[at(e)])], out);
    }, OutputKind::optional, &calc.unwritten_outputs);
}

void write_rdf_block(const AbsorberEdge& edge, std::ostream& out) {
    const SpectrumParameters& spectrum = *edge.spectrum;
    const Structure& structure = *edge.structure;
    const std::string& absorber = spectrum.strings[SpectrumStringKey::Edge];
    // Columns follow the last fill: one per path after fill_path_histograms, one per species after
    // fill_edge_histograms.
    const std::size_t columns = edge.rdf_per_path ? edge.pathfinder.paths.size() : at(structure.species_count);
    out << "R ";
    for (std::size_t t = 0; t < columns; ++t) {
        if (edge.rdf_per_path) {
            out << path_column_name(edge, t) << ' ';
        } else {
            out << absorber << '-' << structure.species_labels[t] << ' ';
        }
    }
    out << '\n';

    const double bin_width = spectrum.doubles[SpectrumDoubleKey::RDF_bin_width];
    for (int b = 0; b < edge.rdf_bin_count; ++b) {
        // Rows are labelled at bin centres: a width of 0.05 puts bin 0 at 0.025.
        out << (b + 0.5) * bin_width;
        for (std::size_t t = 0; t < columns; ++t) out << ' ' << edge.rdf_histograms[t][at(b)];
        out << '\n';
    }
    out << block_end << '\n';
}

double min_interatomic_distance(Calculation& calc, int structure_index, int state_index) {
    // The whole working list counts, images included, at this state's positions.
    const std::vector<Atom> positions = state_positions(calc.current_states[at(state_index)], structure_index);
    // Stays 1e6 when there are fewer than two positions.
    double smallest = 1.0e6;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        for (std::size_t j = i + 1; j < positions.size(); ++j) {
            // Each pair is visited once, so the cost grows with the square of the working list's
            // size.
            smallest = std::min(smallest, atom_distance(positions[i], positions[j]));
        }
    }
    return smallest;
}
