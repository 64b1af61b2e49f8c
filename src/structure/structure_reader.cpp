#include "structure/structure_reader.hpp"

#include "control/calculation.hpp"
#include "control/console_log.hpp"
#include "control/number_text.hpp"
#include "control/process_end.hpp"
#include "structure/atom_io.hpp"
#include "structure/cif_reader.hpp"
#include "structure/elements.hpp"
#include "structure/structure.hpp"
#include "structure/supercell.hpp"
#include "structure/temp_p1.hpp"
#include "structure/xyz_converter.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

namespace {

const std::string summary_indent(25, ' ');

bool next_line(std::istream& in, std::string& line) {
    if (!std::getline(in, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

void require_usable(const Atom& atom, const std::string& file_name) {
    for (const double value : {atom.x, atom.y, atom.z}) {
        if (!is_usable_number(value)) refuse_file_value(file_name, value);
    }
}

// Scaling, and the cell lengths of fractional coordinates, can carry usable values of the file out of
// the usable range.
void require_usable_scaled(const Atom& atom, const std::string& file_name) {
    for (const double value : {atom.x, atom.y, atom.z}) {
        if (is_usable_number(value)) continue;
        std::cout << "ERROR: SCALED VALUE " << value << " FROM FILE " << file_name << " CANNOT BE USED!" << '\n';
        end_process(4);
    }
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char p, char q) {
        return std::tolower(static_cast<unsigned char>(p)) == std::tolower(static_cast<unsigned char>(q));
    });
}

// After the last '.' of the file name itself: folders such as ../ or ./v1.2/ before it have dots too.
std::string file_extension(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

struct P1Contents {
    std::array<Atom, 3> cell_vectors;
    bool direct = false;
    std::vector<Atom> atoms;  // as written: fractional or Cartesian, unscaled
};

// The sum of the counts line (line 7); nothing when it is not a list of counts.
std::optional<long long> listed_atom_count(const std::string& counts_line) {
    std::istringstream words(counts_line);
    long long sum = 0;
    int counts = 0;
    for (std::string word; words >> word; ++counts) {
        const std::optional<std::int32_t> count = parse_whole_number<std::int32_t>(word);
        if (!count || *count < 0) return std::nullopt;
        sum += *count;
    }
    if (counts == 0) return std::nullopt;
    return sum;
}

// The atom list ends at a line that is no atom (or at the end of the file); blank lines inside it do
// not end it. The counts line is what the file meant: fewer atoms mean some were lost there.
void check_atoms_against_counts(const P1Contents& contents, const std::string& counts_line, std::size_t end_line,
                                bool at_end_of_file, const std::string& file_name) {
    const std::optional<long long> listed = listed_atom_count(counts_line);
    const auto found = static_cast<long long>(contents.atoms.size());
    if (!listed || *listed == found || found == 0) return;
    if (found < *listed) {
        std::cout << "ERROR: STRUCTURE FILE " << file_name << " HOLDS " << found << " ATOMS WHERE ITS COUNTS LINE GIVES "
                  << *listed << ": ";
        if (at_end_of_file) {
            std::cout << "THE FILE ENDS AFTER LINE " << end_line << "!" << '\n';
        } else {
            std::cout << "LINE " << end_line << " IS NO ATOM LINE (x y z label)!" << '\n';
        }
        end_process(4);
    }
    std::cout << "WARNING: STRUCTURE FILE " << file_name << " HOLDS " << found << " ATOMS WHERE ITS COUNTS LINE GIVES "
              << *listed << ": all " << found << " are used" << '\n';
}

// Title and scale lines are ignored; the cell vectors are nine numbers in order; the element-name line
// is ignored; the mode word ("Direct" in any case for fractional coordinates) and then one "x y z label"
// atom per line until a line that is not blank and does not start with three numbers and a label.
P1Contents read_p1_file(const std::string& file_name) {
    std::ifstream file(file_name);
    if (!file) refuse_unopenable_structure_file(file_name);
    std::ostringstream whole;
    whole << file.rdbuf();
    const std::string text = whole.str();
    std::istringstream in(text);
    P1Contents contents;
    std::string line;
    next_line(in, line);
    next_line(in, line);
    for (Atom& v : contents.cell_vectors) {
        read_atom_unscaled(v, in, "nolabel");
        if (in) require_usable(v, file_name);
    }
    next_line(in, line);  // rest of the third vector's line
    next_line(in, line);
    std::string counts_line;
    next_line(in, counts_line);
    std::string mode;
    in >> mode;
    contents.direct = equal_ignoring_case(mode, "Direct");
    next_line(in, line);
    if (!in || in.eof()) return contents;
    // Lines are counted from here only: the vectors and the mode word are read as words.
    const auto list_start = static_cast<std::ptrdiff_t>(in.tellg());
    std::size_t line_number = static_cast<std::size_t>(std::count(text.begin(), text.begin() + list_start, '\n'));
    bool at_end_of_file = true;
    while (next_line(in, line)) {
        ++line_number;
        if (line.find_first_not_of(" \t\f\v") == std::string::npos) continue;
        std::istringstream fields(line);
        Atom atom;
        if (!(fields >> atom.x >> atom.y >> atom.z >> atom.label)) {
            at_end_of_file = false;
            break;
        }
        require_usable(atom, file_name);
        contents.atoms.push_back(atom);
    }
    check_atoms_against_counts(contents, counts_line, line_number, at_end_of_file, file_name);
    return contents;
}

// Atoms closer than this hold one site: a line written twice, or a symmetry copy on its original.
constexpr double shared_site_distance = 0.01;

// Such atoms are kept (the file may mean them), but every path between them has no length, so the
// file is named. Fractional positions are wrapped into the cell first: 0 and 1 are one site.
void warn_shared_sites(const P1Contents& contents, const std::vector<Atom>& cartesian, const Structure& structure,
                       const std::string& file_name) {
    std::vector<Atom> sites = cartesian;
    if (contents.direct) {
        const double lengths[3] = {structure.basis.x, structure.basis.y, structure.basis.z};
        for (std::size_t i = 0; i < sites.size(); ++i) {
            const Atom& atom = contents.atoms[i];
            double weights[3] = {atom.x, atom.y, atom.z};
            for (int d = 0; d < 3; ++d) {
                const double slack = lengths[d] > 0 ? shared_site_distance / lengths[d] : 0.0;
                weights[d] = (weights[d] - std::floor(weights[d] + slack)) * lengths[d];
            }
            sites[i] = atom_linear_combination(structure.cell_vectors, weights);
        }
    }
    std::vector<std::size_t> order(sites.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&sites](std::size_t a, std::size_t b) { return sites[a].x < sites[b].x; });
    std::size_t pairs = 0;
    std::pair<std::size_t, std::size_t> first{0, 0};
    for (std::size_t a = 0; a < order.size(); ++a) {
        for (std::size_t b = a + 1; b < order.size() && sites[order[b]].x - sites[order[a]].x < shared_site_distance;
             ++b) {
            if (atom_distance(sites[order[a]], sites[order[b]]) >= shared_site_distance) continue;
            const std::pair<std::size_t, std::size_t> pair = std::minmax(order[a], order[b]);
            if (pairs++ == 0 || pair < first) first = pair;
        }
    }
    if (pairs == 0) return;
    std::cout << "WARNING: ATOMS " << first.first + 1 << " (" << contents.atoms[first.first].label << ") AND "
              << first.second + 1 << " (" << contents.atoms[first.second].label << ") OF STRUCTURE FILE " << file_name
              << " SHARE ONE SITE";
    if (pairs > 1) std::cout << ", AND " << pairs - 1 << " MORE PAIRS";
    std::cout << ": paths between them have no length" << '\n';
}

}  // namespace

void load_structure(Structure& structure) {
    const StructureParameters& parameters = *structure.parameters;
    std::string file_name = parameters.strings[StructureStringKey::File_with_structure];
    const std::string extension = file_extension(file_name);
    if (equal_ignoring_case(extension, "cif")) {
        convert_cif_to_p1(structure);
        file_name = temp_p1_file_name;
    } else if (equal_ignoring_case(extension, "xyz")) {
        convert_xyz_to_p1(structure);
        file_name = temp_p1_file_name;
    }

    P1Contents contents = read_p1_file(file_name);
    if (contents.atoms.empty()) {
        std::cout << "ERROR: NO ATOMS FOUND IN STRUCTURE FILE " << file_name << "!" << '\n';
        end_process(4);
    }
    const double scale = parameters.doubles[StructureDoubleKey::Scale_coordinates_by];
    const double lengths[3] = {atom_norm(contents.cell_vectors[0]) * scale, atom_norm(contents.cell_vectors[1]) * scale,
                               atom_norm(contents.cell_vectors[2]) * scale};
    atom_set_xyz(structure.basis, lengths[0], lengths[1], lengths[2]);
    require_usable_scaled(structure.basis, file_name);
    for (int i = 0; i < 3; ++i) {
        Atom& v = structure.cell_vectors[i];
        atom_set_xyz(v, contents.cell_vectors[i].x, contents.cell_vectors[i].y, contents.cell_vectors[i].z);
        v = atom_unit_vector(v);
    }
    structure.species_count = 0;
    structure.species_by_element = false;
    structure.species_labels.clear();
    structure.species_z.clear();
    structure.species_counts.clear();

    const bool to_element = parameters.bools[StructureBoolKey::labels_to_element_name];
    structure.unit_cell_count = static_cast<std::int32_t>(contents.atoms.size());
    structure.unit_cell_fractional = contents.direct;
    structure.unit_cell_atoms.clear();
    std::vector<Atom> cartesian;
    for (Atom atom : contents.atoms) {
        if (to_element) {
            if (atomic_number_of_label(atom.label) == 0) refuse_unidentified_label(atom.label);
            atom.label = element_symbol_of_label(atom.label);
        }
        if (contents.direct) {
            const double weights[3] = {atom.x * lengths[0], atom.y * lengths[1], atom.z * lengths[2]};
            Atom position = atom_linear_combination(structure.cell_vectors, weights);
            position.label = atom.label;
            require_usable_scaled(position, file_name);
            structure.unit_cell_atoms.push_back(atom);
            cartesian.push_back(position);
        } else {
            const Atom scaled{atom.label, atom.x * scale, atom.y * scale, atom.z * scale};
            require_usable_scaled(scaled, file_name);
            structure.unit_cell_atoms.push_back(scaled);
            cartesian.push_back(scaled);
        }
    }

    print_separator_line();
    std::cout << summary_indent << "STRUCTURE # " << structure.structure_number << '\n';
    std::cout << summary_indent << structure.unit_cell_count << " atoms in the unit cell" << '\n';

    warn_shared_sites(contents, cartesian, structure, file_name);
    build_supercell(structure, cartesian);
    parse_doping_spec(structure);
    apply_doping(structure);

    for (const Atom& atom : structure.supercell_atoms) add_species(structure, atom.label, atomic_number_of_label(atom.label));
    reduce_species_counts(structure);
}
