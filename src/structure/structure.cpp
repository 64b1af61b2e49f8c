#include "structure/structure.hpp"

#include "control/calculation.hpp"
#include "control/console_log.hpp"
#include "control/process_end.hpp"
#include "structure/elements.hpp"
#include "structure/periodic_images.hpp"

#include <algorithm>
#include <iostream>

void set_structure_basis(Structure& structure, Calculation& calc, StructureParameters& parameters) {
    structure.owner = &calc;
    structure.parameters = &parameters;
    structure.old_basis = structure.basis;
    const double scale = parameters.doubles[StructureDoubleKey::Scale_coordinates_by];
    atom_set(structure.basis, "basis", scale, scale, scale);
    structure.weight = parameters.doubles[StructureDoubleKey::Weight];
}

// The label is named: CIF site labels such as T1 (zeolite framework sites) carry no element symbol, and an
// initial geometry can bring an element the structure file does not hold.
void refuse_unidentified_label(const std::string& label) {
    std::cout << "ERROR: UNIDENTIFIED ATOM LABEL!" << '\n' << "       the label \"" << label << "\" ";
    if (atomic_number_of_label(label) == 0) {
        std::cout << "does not begin with the symbol of an element" << '\n';
    } else {
        std::cout << "names no species of the structure file" << '\n';
    }
    end_process(5);
}

void add_species(Structure& structure, const std::string& label, std::int32_t atomic_number) {
    for (std::size_t s = 0; s < structure.species_labels.size(); ++s) {
        if (structure.species_labels[s] == label) {
            ++structure.species_counts[s];
            return;
        }
    }
    structure.species_labels.push_back(label);
    structure.species_z.push_back(atomic_number);
    structure.species_counts.push_back(1);
    structure.species_count = static_cast<std::int32_t>(structure.species_labels.size());
}

void reduce_species_counts(Structure& structure) {
    auto& counts = structure.species_counts;
    if (counts.empty()) return;
    if (counts.size() == 1) {
        counts[0] = 1;
        return;
    }
    std::int32_t g = gcd(counts[0], counts[1]);
    for (std::size_t i = 2; i < counts.size() && g != 1; ++i) g = gcd(g, counts[i]);
    for (std::int32_t& count : counts) count /= g;
}

int find_species_of_label(const Structure& structure, const std::string& label) {
    for (std::size_t s = 0; s < structure.species_labels.size(); ++s) {
        if (structure.species_labels[s] == label) return static_cast<int>(s);
    }
    // Species built by element carry the label of their first atom; other labels of the element still
    // belong to them.
    const int z = atomic_number_of_label(label);
    if (!structure.species_by_element || z == 0) return -1;
    for (std::size_t s = 0; s < structure.species_z.size(); ++s) {
        if (structure.species_z[s] == z) return static_cast<int>(s);
    }
    return -1;
}

int potential_index_of_label(const Structure& structure, const std::string& label) {
    const auto& labels = structure.species_labels;
    auto species = static_cast<std::size_t>(std::find(labels.begin(), labels.end(), label) - labels.begin());
    if (species == labels.size()) {
        const int z = atomic_number_of_label(label);
        if (z > 0) {
            const auto& numbers = structure.species_z;
            species = static_cast<std::size_t>(std::find(numbers.begin(), numbers.end(), z) - numbers.begin());
        }
    }
    // FEFF needs an element for every potential; a species of atomic number 0 would reach it as "z 0".
    if (species >= labels.size() || structure.species_z[species] == 0) refuse_unidentified_label(label);
    return static_cast<int>(species) + 1;
}

void free_structure_arrays(Structure& structure) {
    structure.supercell_atoms = {};
    structure.working_atoms = {};
    structure.working_source = {};
    structure.unit_cell_atoms = {};
    structure.cell_translations = {};
}

namespace {

// An old length that was never set (0 in a fresh run) or that did not change leaves the axis as it is.
double rescale_factor(double new_length, double old_length) {
    if (!(old_length > 0) || old_length == new_length) return 1.0;
    return new_length / old_length;
}

}  // namespace

void rescale_structure(Structure& structure, const Atom& new_lengths, const Atom& old_lengths) {
    const double fx = rescale_factor(new_lengths.x, old_lengths.x);
    const double fy = rescale_factor(new_lengths.y, old_lengths.y);
    const double fz = rescale_factor(new_lengths.z, old_lengths.z);
    structure.supercell_lengths[0] *= fx;
    structure.supercell_lengths[1] *= fy;
    structure.supercell_lengths[2] *= fz;
    for (Atom& atom : structure.supercell_atoms) {
        atom.x *= fx;
        atom.y *= fy;
        atom.z *= fz;
    }
    build_periodic_images(structure, true);
}

void refuse_unopenable_structure_file(const std::string& file_name) {
    std::cout << "ERROR: FILE WITH STRUCTURE CANNOT BE OPENED!" << open_failure_note(file_name) << '\n';
    end_process(4);
}
