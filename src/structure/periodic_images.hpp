#pragma once

#include "structure/structure.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <span>

constexpr int image_count = 26;

void build_cell_faces(Structure& structure);
Atom cell_face_normal(const CellFace& face);
// Signed distance of the atom from the face plane measured along w: positive on the side w points to.
double signed_distance_to_face(const CellFace& face, const Atom& atom, const Atom& w);
// The 26 neighbouring copies of the atom: six single, twelve double and eight triple supercell shifts.
std::array<Atom, image_count> make_periodic_images(const std::array<CellFace, 6>& faces, const Atom& atom);
// The largest R_max_for_FEFF of the spectra: the reach of the selected images.
double image_cutoff(const Calculation& calc);
// How far the atoms lie outside each face, perpendicular to it; 0 for a face with every atom inside.
std::array<double, 6> face_overhangs(const std::array<CellFace, 6>& faces, std::span<const Atom> atoms);
// Keeps, in order, the images lying inside the supercell enlarged on each face by the cutoff plus the
// face's overhang, perpendicular to the face: every image within the cutoff of some atom is kept.
int select_images_inside_cell(const std::array<CellFace, 6>& faces, std::span<const Atom> images,
                              std::vector<Atom>& out, double cutoff, const std::array<double, 6>& overhangs = {});
// Fills the working list: the supercell atoms, then (with periodic boundaries) their images, all of
// them or only those within the largest R_max_for_FEFF of the spectra.
void build_periodic_images(Structure& structure, bool select_images);

// The translations n0 e0 + n1 e1 + n2 e2 of a lattice, with whole n.
struct Lattice {
    std::array<Atom, 3> edges;
    std::array<Atom, 3> reciprocal;  // reciprocal[k] . edges[l] is 1 for k = l, else 0
};
// The lattice of the cell spanned by the unit vectors times the lengths.
Lattice make_lattice(const std::array<Atom, 3>& unit_vectors, const std::array<double, 3>& lengths);
// Calls visit(n, d + the translation n) for every translation that brings the vector d within the radius,
// and for some that bring it just beyond: the caller measures. A component n_k of such a translation
// lies within radius * |reciprocal[k]| of -reciprocal[k] . d, so only a few are tried.
template <class Visit>
void for_each_translation_within(const Lattice& lattice, const Atom& d, double radius, Visit&& visit) {
    // A cell without volume, or one so thin that the radius spans more than a thousand of its widths, has
    // no translations worth trying along that axis: the vector is given untranslated there. A vector
    // farther than whole numbers reach is given untranslated as well.
    constexpr double widest_reach = 1000.0;
    constexpr double farthest_centre = 1e15;
    std::array<long long, 3> low{}, high{};
    for (int k = 0; k < 3; ++k) {
        const double centre = -atom_dot(lattice.reciprocal[k], d);
        // The slack covers rounding of the bounds; the caller's own distance test stays exact.
        const double reach = radius * atom_norm(lattice.reciprocal[k]) + 1e-9;
        if (!(reach <= widest_reach && std::abs(centre) <= farthest_centre)) continue;
        low[k] = static_cast<long long>(std::ceil(centre - reach));
        high[k] = static_cast<long long>(std::floor(centre + reach));
    }
    const auto& [a, b, c] = lattice.edges;
    for (long long n0 = low[0]; n0 <= high[0]; ++n0) {
        for (long long n1 = low[1]; n1 <= high[1]; ++n1) {
            for (long long n2 = low[2]; n2 <= high[2]; ++n2) {
                const auto m0 = static_cast<double>(n0), m1 = static_cast<double>(n1), m2 = static_cast<double>(n2);
                const Atom shifted{"", d.x + (m0 * a.x + m1 * b.x + m2 * c.x), d.y + (m0 * a.y + m1 * b.y + m2 * c.y),
                                   d.z + (m0 * a.z + m1 * b.z + m2 * c.z)};
                visit(std::array<long long, 3>{n0, n1, n2}, shifted);
            }
        }
    }
}

// The smallest supercell whose 27 copies hold every neighbour closer than the radius of every atom: an
// atom's neighbour k unit cells away along an axis lies in them only when the supercell is at least k
// cells long there. Taken from the unit cell's atoms, the supercell's first ones.
std::array<std::int32_t, 3> smallest_complete_supercell(const Structure& structure, double radius);
