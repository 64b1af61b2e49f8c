#include "structure/periodic_images.hpp"

#include "control/calculation.hpp"
#include "structure/elements.hpp"

#include <algorithm>
#include <cstdlib>

namespace {

// Pairs and triples of faces whose shifts combine into the edge and corner neighbours, never joining
// opposite faces.
constexpr int double_shifts[12][2] = {{1, 0}, {2, 0}, {2, 1}, {3, 1}, {3, 2}, {4, 0},
                                      {4, 2}, {4, 3}, {5, 0}, {5, 1}, {5, 3}, {5, 4}};
constexpr int triple_shifts[8][3] = {{2, 1, 0}, {3, 2, 1}, {4, 2, 0}, {4, 3, 2},
                                     {5, 1, 0}, {5, 3, 1}, {5, 4, 0}, {5, 4, 3}};

Atom shifted(const std::array<CellFace, 6>& faces, const Atom& atom, int face) {
    return atom_move_along(atom, faces[face].direction, faces[face].length);
}

// Below this the perpendicular and the along-axis distances of a face agree to the last bits, as they
// do in every orthogonal cell, and below the depth the supercell atoms count as inside the supercell:
// such faces keep exactly the images the along-axis test keeps.
constexpr double orthogonal_face_tolerance = 1e-12;
constexpr double inside_depth_tolerance = 1e-9;

// The cosine of the angle between the face's axis and its normal: the perpendicular distance from the
// face is the along-axis one times this.
double axis_cosine(const CellFace& face) { return std::abs(atom_dot(cell_face_normal(face), face.direction)); }

// The along-axis test first, so that what it keeps is kept bit for bit; the perpendicular test after it
// keeps what an oblique face would lose: a point within the cutoff of the supercell lies within it
// perpendicular to every face, but can lie farther than it along an oblique axis.
bool kept_by_face(const CellFace& face, const Atom& image, double cutoff, double overhang) {
    const double along = signed_distance_to_face(face, image, face.direction);
    if (along >= -cutoff) return true;
    const double cosine = axis_cosine(face);
    if (overhang == 0.0 && cosine > 1.0 - orthogonal_face_tolerance) return false;
    return along * cosine >= -cutoff - overhang;
}

}  // namespace

double image_cutoff(const Calculation& calc) {
    double cutoff = calc.spectrum_parameters[0].doubles[SpectrumDoubleKey::R_max_for_FEFF];
    for (int s = 0; s < calc.parameters.ints[IntKey::Number_of_spectra]; ++s) {
        cutoff = std::max(cutoff, calc.spectrum_parameters[s].doubles[SpectrumDoubleKey::R_max_for_FEFF]);
    }
    return cutoff;
}

void build_cell_faces(Structure& structure) {
    const Atom& a = structure.cell_vectors[0];
    const Atom& b = structure.cell_vectors[1];
    const Atom& c = structure.cell_vectors[2];
    const auto [sa, sb, sc] = structure.supercell_lengths;
    const double lengths[3] = {sa, sb, sc};
    const Atom far_corner = atom_linear_combination(structure.cell_vectors, lengths);
    const Atom origin{"", 0.0, 0.0, 0.0};
    auto& f = structure.faces;
    f[0] = {b, a, atom_negate(c), sc, far_corner};
    f[1] = {c, a, atom_negate(b), sb, far_corner};
    f[2] = {c, b, atom_negate(a), sa, far_corner};
    f[3] = {a, b, c, sc, origin};
    f[4] = {a, c, b, sb, origin};
    f[5] = {b, c, a, sa, origin};
}

Atom cell_face_normal(const CellFace& face) { return atom_unit_vector(atom_cross(face.edge1, face.edge2)); }

double signed_distance_to_face(const CellFace& face, const Atom& atom, const Atom& w) {
    const Atom n = cell_face_normal(face);
    const double along = atom_dot(n, atom_add(atom, atom_negate(face.point))) / atom_dot(n, w);
    return along * atom_norm(atom_unit_vector(w));
}

std::array<Atom, image_count> make_periodic_images(const std::array<CellFace, 6>& faces, const Atom& atom) {
    std::array<Atom, image_count> images;
    int r = 0;
    for (int face = 0; face < 6; ++face) images[r++] = shifted(faces, atom, face);
    for (const auto& pair : double_shifts) images[r++] = shifted(faces, shifted(faces, atom, pair[0]), pair[1]);
    for (const auto& triple : triple_shifts) {
        images[r++] = shifted(faces, shifted(faces, shifted(faces, atom, triple[0]), triple[1]), triple[2]);
    }
    return images;
}

std::array<double, 6> face_overhangs(const std::array<CellFace, 6>& faces, std::span<const Atom> atoms) {
    std::array<double, 6> overhangs{};
    for (std::size_t f = 0; f < faces.size(); ++f) {
        const double cosine = axis_cosine(faces[f]);
        double deepest = 0.0;
        for (const Atom& atom : atoms) {
            deepest = std::min(deepest, signed_distance_to_face(faces[f], atom, faces[f].direction) * cosine);
        }
        if (deepest < -inside_depth_tolerance) overhangs[f] = -deepest;
    }
    return overhangs;
}

int select_images_inside_cell(const std::array<CellFace, 6>& faces, std::span<const Atom> images,
                              std::vector<Atom>& out, double cutoff, const std::array<double, 6>& overhangs) {
    int kept = 0;
    for (const Atom& image : images) {
        bool inside = true;
        for (std::size_t f = 0; f < faces.size() && inside; ++f) {
            inside = kept_by_face(faces[f], image, cutoff, overhangs[f]);
        }
        if (inside) {
            out.push_back(image);
            ++kept;
        }
    }
    return kept;
}

namespace {

void label_working_elements(Structure& structure) {
    structure.working_z.resize(structure.working_atoms.size());
    for (std::size_t k = 0; k < structure.working_atoms.size(); ++k)
        structure.working_z[k] = atomic_number_of_label(structure.working_atoms[k].label);
}

}  // namespace

void build_periodic_images(Structure& structure, bool select_images) {
    build_cell_faces(structure);
    const std::int32_t n = structure.atom_count;
    structure.working_atoms.assign(structure.supercell_atoms.begin(), structure.supercell_atoms.begin() + n);
    structure.working_source.resize(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) structure.working_source[static_cast<std::size_t>(i)] = i;
    if (!structure.parameters->bools[StructureBoolKey::pbc]) {
        structure.working_count = n;
        label_working_elements(structure);
        return;
    }

    const double cutoff = image_cutoff(*structure.owner);
    const std::array<double, 6> overhangs =
        face_overhangs(structure.faces, std::span(structure.supercell_atoms).first(static_cast<std::size_t>(n)));
    structure.working_atoms.reserve(static_cast<std::size_t>(n) * (image_count + 1));
    structure.working_source.reserve(static_cast<std::size_t>(n) * (image_count + 1));
    for (std::int32_t i = 0; i < n; ++i) {
        const auto images = make_periodic_images(structure.faces, structure.supercell_atoms[static_cast<std::size_t>(i)]);
        const std::size_t before = structure.working_atoms.size();
        if (select_images) {
            select_images_inside_cell(structure.faces, images, structure.working_atoms, cutoff, overhangs);
        } else {
            structure.working_atoms.insert(structure.working_atoms.end(), images.begin(), images.end());
        }
        structure.working_source.insert(structure.working_source.end(), structure.working_atoms.size() - before, i);
    }
    structure.working_count = static_cast<std::int32_t>(structure.working_atoms.size());
    label_working_elements(structure);
}

Lattice make_lattice(const std::array<Atom, 3>& unit_vectors, const std::array<double, 3>& lengths) {
    Lattice lattice;
    for (std::size_t k = 0; k < 3; ++k) lattice.edges[k] = atom_scale(unit_vectors[k], lengths[k]);
    const auto& [a, b, c] = lattice.edges;
    const double volume = atom_dot(a, atom_cross(b, c));
    lattice.reciprocal = {atom_scale(atom_cross(b, c), 1.0 / volume), atom_scale(atom_cross(c, a), 1.0 / volume),
                          atom_scale(atom_cross(a, b), 1.0 / volume)};
    return lattice;
}

std::array<std::int32_t, 3> smallest_complete_supercell(const Structure& structure, double radius) {
    const Lattice cell = make_lattice(structure.cell_vectors, {structure.basis.x, structure.basis.y, structure.basis.z});
    const auto atoms = std::span(structure.supercell_atoms).first(static_cast<std::size_t>(structure.unit_cell_count));
    // A neighbour at the radius itself, which the path search leaves out, counts: its distance may round
    // below the radius there.
    const double reach = radius + 1e-6;
    std::array<long long, 3> needed{1, 1, 1};
    // A translation of a pair is at most the spread of the atoms' fractional coordinates plus the radius in
    // cell widths away: below two along every axis, one cell suffices without measuring any pair (the
    // box of a converted cluster holds thousands of atoms in one cell).
    bool one_cell_suffices = true;
    for (std::size_t k = 0; k < 3; ++k) {
        double low = 0.0, high = 0.0;
        for (std::size_t i = 0; i < atoms.size(); ++i) {
            const double f = atom_dot(cell.reciprocal[k], atoms[i]);
            low = i == 0 ? f : std::min(low, f);
            high = i == 0 ? f : std::max(high, f);
        }
        one_cell_suffices = one_cell_suffices && high - low + reach * atom_norm(cell.reciprocal[k]) + 1e-9 < 2.0;
    }
    if (one_cell_suffices) return {1, 1, 1};
    for (const Atom& centre : atoms) {
        for (const Atom& other : atoms) {
            for_each_translation_within(cell, atom_add(other, atom_negate(centre)), reach,
                                        [&](const std::array<long long, 3>& n, const Atom& shifted) {
                                            if (atom_norm(shifted) >= reach) return;
                                            for (int k = 0; k < 3; ++k) needed[k] = std::max(needed[k], std::llabs(n[k]));
                                        });
        }
    }
    return {static_cast<std::int32_t>(needed[0]), static_cast<std::int32_t>(needed[1]), static_cast<std::int32_t>(needed[2])};
}
