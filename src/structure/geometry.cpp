/*
 * Builds the atom lists of every structure before a run: each structure gets its basis, reaches
 * and supercell layout, then its atoms from its own structure file or from a geometry file named
 * on the command line. A periodic structure given on the command line keeps the cell its structure
 * file set up and takes from the file only the positions of its first atom_count atoms. A cluster
 * takes its atoms and species from the file alone, and can have its central absorber relabelled.
 * All paths end in build_periodic_images, which needs atom_count and the supercell atoms already
 * in place.
 */
#include "structure/geometry.hpp"

#include "control/calculation.hpp"
#include "control/number_text.hpp"
#include "control/process_end.hpp"
#include "structure/atom_io.hpp"
#include "structure/elements.hpp"
#include "structure/periodic_images.hpp"
#include "structure/structure.hpp"
#include "structure/structure_reader.hpp"
#include "structure/supercell.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iostream>
#include <limits>
#include <vector>

namespace {

// Fourteen spaces, so that notes line up under the program's other console messages.
const std::string note_indent(14, ' ');

// A count of 0 stands for a head that could not be read as well as for a file that declares no
// atoms; both callers then refuse the file.
struct GeometryHead {
    std::int32_t count = 0;
    std::string comment;
};

// Opens a geometry file and reads its head: the atom count and the comment line.
GeometryHead open_geometry_file(std::ifstream& in, const std::string& file_name) {
    in.open(file_name);
    if (!in) refuse_unopenable_structure_file(file_name);
    std::cout << note_indent << "Initial geometry is found and will be used." << '\n';
    GeometryHead head;
    // Either a missing count or a missing comment line zeroes the count. load_cluster_geometry
    // rejects it through count < 1, and load_initial_geometry through the count comparison.
    if (!(in >> head.count) || !read_xyz_comment_line(in, head.comment)) head.count = 0;
    return head;
}

[[noreturn]] void wrong_atom_count(const std::string& file_name) {
    std::cout << "ERROR: WRONG NUMBER OF ATOMS IN " << file_name << '\n';
    end_process(4);
}

// A file that ends before its count is reached would leave atoms at stale or unset positions. The atoms
// are collected as they are read, so a count far beyond the file's lines costs no memory.
std::vector<Atom> read_geometry_atoms(std::ifstream& in, std::int32_t count, const std::string& file_name) {
    std::vector<Atom> atoms;
    // The reservation is capped at 65536 atoms: a head claiming 100000 reserves 65536, and the
    // vector grows past that only as real lines arrive.
    atoms.reserve(static_cast<std::size_t>(std::min(count, std::int32_t{1} << 16)));
    for (std::int32_t i = 0; i < count; ++i) {
        Atom read;
        read_atom_unscaled(read, in, "gulp");
        if (!in) wrong_atom_count(file_name);
        // Each of the three coordinates goes through is_usable_number, and any one that fails is
        // handed to refuse_file_value.
        for (const double value : {read.x, read.y, read.z}) {
            if (!is_usable_number(value)) refuse_file_value(file_name, value);
        }
        atoms.push_back(std::move(read));
    }
    return atoms;
}

void mark_central_absorber(Structure& structure, const Calculation& calc) {
    const std::string& edge = calc.spectrum_parameters[0].strings[SpectrumStringKey::Edge];
    // The edge text of spectrum 0 alone decides the absorbing element; atomic number 0 means the
    // text names no element.
    const int absorber_z = atomic_number_of_label(edge);
    if (absorber_z == 0) {
        std::cout << "ERROR: UNIDENTIFIED ATOM LABEL!" << '\n';
        end_process(5);
    }
    // Sums the absorber positions; after the division below, absorbers at x = 0 and x = 4 give a
    // centre at x = 2.
    Atom centre{"", 0.0, 0.0, 0.0};
    int absorbers = 0;
    for (const Atom& atom : structure.supercell_atoms) {
        if (atomic_number_of_label(atom.label) != absorber_z) continue;
        centre = atom_add(centre, atom);
        ++absorbers;
    }
    if (absorbers == 0) {
        std::cout << "ERROR: no absorbing atoms!" << '\n';
        end_process(1);
    }
    centre = atom_scale(centre, 1.0 / absorbers);
    // There is a nearest absorbing atom however far the atoms lie from their centre.
    double best = std::numeric_limits<double>::infinity();
    Atom* nearest = nullptr;
    for (Atom& atom : structure.supercell_atoms) {
        if (atomic_number_of_label(atom.label) != absorber_z) continue;
        const double d = atom_distance(atom, centre);
        // The strict comparison keeps the earlier of equally near absorbers: with the two
        // absorbers above, both 2 away, the one listed first wins.
        if (d < best) {
            best = d;
            nearest = &atom;
        }
    }
    // The edge text names the same element as the old label, so counting species by atomic number
    // afterwards is unaffected.
    nearest->label = edge;
    std::cout << note_indent << "Absorbing atom:" << '\n';
    write_atom(*nearest, nearest->label, std::cout, "gulp");
}

// The working list reaches one supercell beyond each face: a supercell shorter than its neighbours within
// R_max_for_FEFF need leaves those shells, and the degeneracies of their paths, incomplete.
void warn_of_incomplete_shells(const Structure& structure) {
    // Clusters, and structures without periodic boundaries, have no supercell to check.
    if (!structure.parameters->bools[StructureBoolKey::pbc] || structure.unit_cell_count <= 0) return;
    const double radius = image_cutoff(*structure.owner);
    const std::array<std::int32_t, 3> needed = smallest_complete_supercell(structure, radius);
    const std::array<std::int32_t, 3>& size = structure.supercell_size;
    // The supercell must reach the needed count of unit cells along every axis, each checked on
    // its own.
    if (size[0] >= needed[0] && size[1] >= needed[1] && size[2] >= needed[2]) return;
    std::cout << "WARNING: SUPERCELL " << size[0] << 'x' << size[1] << 'x' << size[2] << " OF STRUCTURE "
              << structure.structure_number << " HOLDS ONLY PART OF THE NEIGHBOURS WITHIN R_max_for_FEFF = " << radius
              << " A: SHELLS AND PATH DEGENERACIES COME OUT TOO SMALL. THE SMALLEST SUPERCELL THAT HOLDS THEM ALL IS "
              << needed[0] << 'x' << needed[1] << 'x' << needed[2] << "!" << '\n';
}

}  // namespace

void load_initial_geometry(Structure& structure, const std::string& file_name) {
    std::ifstream in;
    const GeometryHead head = open_geometry_file(in, file_name);
    // The program's final.xyz lists the supercell atoms first, then their periodic images.
    const bool snapshot_with_images =
        head.count > structure.atom_count && xyz_real_atom_count(head.comment) == structure.atom_count;
    if (head.count != structure.atom_count && !snapshot_with_images) wrong_atom_count(file_name);
    // Only atom_count atoms are read, so any periodic images after them are ignored.
    const std::vector<Atom> atoms = read_geometry_atoms(in, structure.atom_count, file_name);
    // Only positions are overwritten; the cell and species that load_structure set stay as they
    // were.
    std::copy(atoms.begin(), atoms.end(), structure.supercell_atoms.begin());
}

void load_cluster_geometry(Structure& structure, const std::string& file_name, bool set_centre) {
    std::ifstream in;
    const std::int32_t count = open_geometry_file(in, file_name).count;
    if (count < 1) wrong_atom_count(file_name);
    structure.atom_count = count;
    std::cout << note_indent << "Number of atoms = " << count << '\n';

    structure.supercell_atoms = read_geometry_atoms(in, count, file_name);
    // The working list starts as the plain atoms with each atom its own source; no images are made
    // without periodic boundaries.
    structure.working_atoms = structure.supercell_atoms;
    structure.working_source.resize(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) structure.working_source[static_cast<std::size_t>(i)] = i;
    structure.working_count = count;
    atom_set_xyz(structure.basis, 1.0, 1.0, 1.0);
    structure.unit_cell_atoms.clear();
    structure.unit_cell_count = 0;
    structure.cell_translations.clear();

    // Runs before the species are counted, so the relabelled absorber can give its edge label to
    // its element's species when it is that element's first atom.
    if (set_centre) mark_central_absorber(structure, *structure.owner);

    structure.species_count = 0;
    structure.species_labels.clear();
    structure.species_z.clear();
    structure.species_counts.clear();
    // Species are grouped by atomic number and take the label of their first atom. With this flag,
    // find_species_of_label maps other labels of the element to them too.
    structure.species_by_element = true;
    for (const Atom& atom : structure.supercell_atoms) {
        const int z = atomic_number_of_label(atom.label);
        const auto known = std::find(structure.species_z.begin(), structure.species_z.end(), z);
        if (known != structure.species_z.end()) {
            ++structure.species_counts[static_cast<std::size_t>(known - structure.species_z.begin())];
        } else {
            add_species(structure, atom.label, z);
        }
    }
    // Example: counts 4 and 6 become 2 and 3.
    reduce_species_counts(structure);
}

void build_geometry(Calculation& calc, const std::string& extra_argument) {
    // margin starts at -1, so with no spectra it stays -1; feff_reach then stays 0.
    double margin = -1.0, feff_reach = 0.0;
    for (int s = 0; s < calc.parameters.ints[IntKey::Number_of_spectra]; ++s) {
        margin = std::max(margin, calc.spectrum_parameters[s].doubles[SpectrumDoubleKey::R_max]);
        feff_reach = std::max(feff_reach, calc.spectrum_parameters[s].doubles[SpectrumDoubleKey::R_max_for_FEFF]);
    }
    const int structures = calc.parameters.ints[IntKey::Number_of_structures];
    for (int i = 0; i < structures; ++i) {
        Structure& structure = calc.structures[i];
        set_structure_basis(structure, calc, calc.structure_parameters[i]);
        structure.margin = margin;
        structure.feff_reach = feff_reach;
        parse_supercell_spec(structure);
        structure.structure_number = i;
    }
    calc.centre_atom_index = -1;

    // With -spectrum the extra argument names a spectrum, not a geometry.
    const bool geometry_given = calc.flags.has_extra_argument && !calc.flags.spectrum;
    if (!geometry_given) {
        for (int i = 0; i < structures; ++i) {
            load_structure(calc.structures[i]);
            // The check needs the supercell size and unit cell count that load_structure has just
            // set.
            warn_of_incomplete_shells(calc.structures[i]);
        }
    } else {
        // Only structure 0 is built from the command-line file; further structures would stay empty.
        if (structures != 1) {
            std::cout << "ERROR: A GEOMETRY GIVEN ON THE COMMAND LINE NEEDS Number_of_structures = 1!" << '\n';
            end_process(1);
        }
        Structure& structure = calc.structures[0];
        if (structure.parameters->bools[StructureBoolKey::pbc]) {
            load_structure(structure);
            warn_of_incomplete_shells(structure);
            // With the md flag the positions of the structure file are kept and the command-line
            // file is not read.
            if (!calc.flags.md) load_initial_geometry(structure, extra_argument);
        } else {
            load_cluster_geometry(structure, extra_argument, calc.flags.setcenter);
        }
    }
    // Passing false keeps all 26 images of every atom, whether or not they lie within any cutoff.
    for (int i = 0; i < structures; ++i) build_periodic_images(calc.structures[i], false);
}
