/*
 * Tests of the CIF reader: the parser for symmetry-operation expressions and items, and
 * convert_cif_to_p1, which reads the CIF file named in the structure parameters and writes
 * temp_P1.p1. Helpers build CIF text from a cell string, a list of operations and site rows. They
 * also generate the Pm-3m and Fm-3m operation lists and a hexagonal list, and read atoms back from
 * the P1 text after its "Direct" line. The CifTest fixture runs each conversion in a scoped folder
 * with captured stdout and records the exit code. The tests check exact P1 text, merging of
 * symmetry images, layouts, loops and data blocks, and the error and warning lines.
 */
#include "structure/cif_reader.hpp"

#include "control/record_parameters.hpp"
#include "structure/structure.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Pm-3m: every permutation of the axes with every choice of signs, `shift` appended to the items.
std::vector<std::string> cubic_operations(const std::array<const char*, 3>& shift = {"", "", ""}) {
    // Six axis permutations times eight sign choices give 48 operations. Bit i of `signs` negates
    // item i. For example, axes {1, 0, 2} with signs = 1 gives "-y, x, z".
    std::vector<std::string> operations;
    std::array<int, 3> axes{0, 1, 2};
    do {
        for (int signs = 0; signs < 8; ++signs) {
            std::string operation;
            for (std::size_t i = 0; i < 3; ++i) {
                operation += std::string(i > 0 ? ", " : "") + ((signs >> i) & 1 ? "-" : "") + "xyz"[axes[i]] + shift[i];
            }
            operations.push_back(operation);
        }
    } while (std::next_permutation(axes.begin(), axes.end()));
    return operations;
}

// Pm-3m with each face-centring translation.
std::vector<std::string> fm3m_operations() {
    std::vector<std::string> operations;
    // Four translations times 48 operations give 192 operations. Many of them map a site onto the
    // same point.
    for (const auto& shift : std::vector<std::array<const char*, 3>>{
             {"", "", ""}, {"", "+1/2", "+1/2"}, {"+1/2", "", "+1/2"}, {"+1/2", "+1/2", ""}}) {
        const auto part = cubic_operations(shift);
        operations.insert(operations.end(), part.begin(), part.end());
    }
    return operations;
}

// These are 24 hexagonal operations. Half of them carry a z + 1/2 shift.
const std::vector<std::string> hcp_operations = {
    "x,y,z",    "-y,x-y,z",  "-x+y,-x,z",  "-x,-y,z+1/2",  "y,-x+y,z+1/2",  "x-y,x,z+1/2",
    "y,x,-z",   "x-y,-y,-z", "-x,-x+y,-z", "-y,-x,-z+1/2", "-x+y,y,-z+1/2", "x,x-y,-z+1/2",
    "-x,-y,-z", "y,-x+y,-z", "x-y,x,-z",   "x,y,-z+1/2",   "-y,x-y,-z+1/2", "-x+y,-x,-z+1/2",
    "-y,-x,z",  "-x+y,y,z",  "x,x-y,z",    "y,x,z+1/2",    "x-y,-y,z+1/2",  "-x,-x+y,z+1/2"};

// Single items, then the quoted operations, then sites (label, symbol, x, y, z, occupancy).
std::string cif_text(const std::string& cell, const std::vector<std::string>& operations, const std::string& sites) {
    // Cell values are read as words, so fewer than six values leave the later cell tags out of the
    // text.
    std::istringstream values(cell);
    std::ostringstream out;
    out << "data_test\n_chemical_formula_sum 'A B'\n";
    for (std::string value;
         const char* tag : {"length_a", "length_b", "length_c", "angle_alpha", "angle_beta", "angle_gamma"}) {
        if (values >> value) out << "_cell_" << tag << ' ' << value << '\n';
    }
    out << "loop_\n_space_group_symop_id\n_space_group_symop_operation_xyz\n";
    // Operations are numbered from 1 and quoted with single quotes.
    for (std::size_t i = 0; i < operations.size(); ++i) out << i + 1 << " '" << operations[i] << "'\n";
    out << "loop_\n_atom_site_label\n_atom_site_type_symbol\n_atom_site_fract_x\n_atom_site_fract_y\n"
        << "_atom_site_fract_z\n_atom_site_occupancy\n"
        << sites;
    return out.str();
}

std::string read_text(const std::string& name) {
    std::ostringstream text;
    text << std::ifstream(name).rdbuf();
    return text.str();
}

std::vector<Atom> p1_atoms(const std::string& p1) {
    // The atoms follow the "Direct" line, whose seven characters are skipped. Without that line,
    // no atoms are read.
    const auto direct = p1.find("Direct\n");
    std::istringstream in(direct == std::string::npos ? "" : p1.substr(direct + 7));
    std::vector<Atom> atoms;
    for (Atom atom; in >> atom.x >> atom.y >> atom.z >> atom.label;) atoms.push_back(atom);
    return atoms;
}

class CifTest : public ::testing::Test {
protected:
    CifTest() {
        set_structure_parameter_defaults(parameters_);
        structure_.parameters = &parameters_;
    }

    // Exit code (-1 when the conversion returned); the console text is kept in console_.
    int convert(const std::string& text, const std::string& name = "model.cif") {
        // The text always goes to model.cif, so naming a different file tests the case where that
        // file does not exist. Binary mode keeps CRLF line ends intact.
        std::ofstream("model.cif", std::ios::binary) << text;
        parameters_.strings[StructureStringKey::File_with_structure] = name;
        CaptureStdout capture;
        const int code = exit_code_of([&] { convert_cif_to_p1(structure_); });
        console_ = capture.text();
        return code;
    }

    // The P1 text written for a file that must convert.
    std::string converted(const std::string& text) {
        // An exit code of −1 means the conversion returned without ending the run.
        EXPECT_EQ(convert(text), -1) << console_;
        return read_text("temp_P1.p1");
    }

    ScopedWorkFolder folder_;
    StructureParameters parameters_;
    Structure structure_;
    std::string console_;
};

const std::string cubic_cell = "4 4 4 90 90 90";
const std::string iron_site = "Fe1 Fe 0 0 0 1\n";

}  // namespace

TEST(SymmetryExpression, ArithmeticPrecedenceAndWrappingIntoHalfOpenInterval) {
    // The expression with x = 0.2 gives −0.2 + 0.5 = 0.3. Results wrap into [0, 1), so 0.7 + 0.5
    // gives 0.2 and 0.5 + 0.5 gives 0. The upper-case Z is read as z.
    EXPECT_NEAR(evaluate_symmetry_expression("-x+1/2", 0.2, 0, 0), 0.3, 1e-12);
    EXPECT_NEAR(evaluate_symmetry_expression("x+1/2-y", 0.1, 0.3, 0), 0.3, 1e-12);
    EXPECT_EQ(evaluate_symmetry_expression("1/2+x", 0.2, 0, 0), evaluate_symmetry_expression("x+1/2", 0.2, 0, 0));
    EXPECT_NEAR(evaluate_symmetry_expression("2*Z/4+0.1", 0, 0, 0.5), 0.35, 1e-12);
    EXPECT_NEAR(evaluate_symmetry_expression("x+1/2", 0.7, 0, 0), 0.2, 1e-12);
    EXPECT_EQ(evaluate_symmetry_expression("x+1/2", 0.5, 0, 0), 0.0);
    // 1 - 1e-18 rounds to 1, which must still come back as 0.
    EXPECT_EQ(evaluate_symmetry_expression("-x", 1e-18, 0, 0), 0.0);
}

TEST(SymmetryOperation, ItemsIgnoreQuotesAndWhitespace) {
    for (const char* text : {"'x, y, z'", "x,y,z", "\"x,\ty ,z\"", " x , y , z "}) {
        // Each item must come back as the bare letter whatever quotes, tabs or spaces surround it.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(symmetry_operation_item(text, i), std::string(1, "xyz"[i])) << text;
    }
}

TEST(SymmetryOperation, MalformedOperationsEndTheRun) {
    // The cases are a missing item, an extra item, an empty operation, implicit multiplication, a
    // dangling sign, a leading comma, division by zero, an unknown letter, and a sign after '*'.
    for (const char* text :
         {"'x, y'", "x,y,z,1", "''", "2x,y,z", "x+,y,z", ",y,z", "x/0,y,z", "a+1/2,y,z", "x*-1,y,z"}) {
        CaptureStdout capture;
        EXPECT_EQ(exit_code_of([&] { apply_symmetry_operation(Atom{"A", 0.1, 0.2, 0.3}, text); }), 4) << text;
        EXPECT_EQ(capture.text().rfind("ERROR", 0), 0u) << text;
    }
}

TEST_F(CifTest, SmallFileGivesExactP1TextWhateverItsLayout) {
    const std::string expected =
        " 'A B'\n1.0\n3.000000000 0.000000000 0.000000000\n-1.500000000 2.598076211 0.000000000\n"
        "0.000000000 0.000000000 5.000000000\nCs1 Cl1 \n1 1 \nDirect\n"
        "0.000000000 0.000000000 0.000000000 Cs1\n0.500000000 0.500000000 0.500000000 Cl1\n";
    EXPECT_EQ(converted(cif_text("3 3 5 90 90 120", {"x, y, z", "-x, -y, -z"}, "Cs1 Cs 0 0 0 1\nCl1 Cl .5 .5 .5 1\n")),
              expected);
    // CRLF, tabs, the older operation tag, unquoted upper-case operations and uncertainties in brackets.
    EXPECT_EQ(converted("data_test\r\n_chemical_formula_sum 'A B'\r\n_cell_length_a 3.000(2)\r\n_cell_length_b\t3\r\n"
                        "_cell_length_c 5\r\n_cell_angle_alpha 90.0(0)\r\n_cell_angle_beta 90\r\n"
                        "_cell_angle_gamma 120\r\nloop_\r\n_symmetry_equiv_pos_site_id\r\n"
                        "_symmetry_equiv_pos_as_xyz\r\n1\tx,y,z\r\n2 -X, -Y, -Z\r\nloop_\r\n_atom_site_label\r\n"
                        "_atom_site_fract_x\r\n_atom_site_fract_y\r\n_atom_site_fract_z\r\n"
                        "Cs1\t0(0)\t0\t0\r\nCl1 0.5 0.50(1) 0.5\r\n"),
              expected);
}

TEST_F(CifTest, SymmetryImagesWithinToleranceMergeIntoOneAtom) {
    const std::string perovskite = converted(cif_text("3.905 3.905 3.905 90 90 90", cubic_operations(),
                                                      "Sr1 Sr 0 0 0 1\nTi1 Ti 0.5 0.5 0.5 1\nO1 O 0 0.5 0.5 1\n"));
    // Under the 48 operations the oxygen at (0, 0.5, 0.5) gives three distinct positions, while Sr
    // and Ti give one each.
    EXPECT_NE(perovskite.find("\nSr1 Ti1 O1 \n1 1 3 \nDirect\n"), std::string::npos) << perovskite;

    const std::vector<std::string> fm3m = fm3m_operations();
    std::map<std::string, int> counts;
    for (const auto& atom :
         p1_atoms(converted(cif_text("5.64 5.64 5.64 90 90 90", fm3m, "Na1 Na 0 0 0 1\nCl1 Cl 0.5 0.5 0.5 1\n")))) {
        ++counts[atom.label];
        EXPECT_TRUE(atom.x >= 0 && atom.x < 1 && atom.y >= 0 && atom.y < 1 && atom.z >= 0 && atom.z < 1);
    }
    EXPECT_EQ(counts, (std::map<std::string, int>{{"Cl1", 4}, {"Na1", 4}}));

    // The thirds are written to only four digits, so images such as −x + y = 0.3334 and x = 0.3333
    // must merge within the tolerance, leaving two Mg atoms.
    const std::string hcp_site = "Mg1 Mg 0.3333 0.6667 0.25 1\n";  // thirds to four decimals
    const auto magnesium = p1_atoms(converted(cif_text("3.2094 3.2094 5.2108 90 90 120", hcp_operations, hcp_site)));
    ASSERT_EQ(magnesium.size(), 2u);
    EXPECT_NEAR(magnesium[1].x, 0.6667, 1e-9);
}

TEST_F(CifTest, LoopsEndAtSingleItemsAndCommentsAndTextFieldsAreSkipped) {
    // The '#' comment, the ';' text field and the loop inside it must all be ignored. The site
    // loop ends at the comment line and the operation loop ends at the formula item, which gives
    // body-centred iron with two atoms.
    const std::string p1 = converted(
        "data_test # loop_\n_publ_section_abstract\n;\nloop_\n_atom_site_fract_x\n0.9 0.9\n;\n"
        "loop_\n_atom_site_label\n_atom_site_fract_x\n_atom_site_fract_y\n_atom_site_fract_z\n"
        "Fe1 0 0 0\n# the sites end here\n_cell_length_a 2.87\n_cell_length_b 2.87\n_cell_length_c 2.87\n"
        "_cell_angle_alpha 90\n_cell_angle_beta 90\n_cell_angle_gamma 90\n"
        "loop_\n_space_group_symop_operation_xyz\n'x, y, z'\n\"x+1/2, y+1/2, z+1/2\"\n"
        "_chemical_formula_sum Fe\n");
    EXPECT_EQ(p1.substr(0, 8), " Fe\n1.0\n");
    const auto atoms = p1_atoms(p1);
    ASSERT_EQ(atoms.size(), 2u);
    EXPECT_EQ(atoms[1].x, 0.5);
}

TEST_F(CifTest, MissingFileAndListsGiveTheirMessages) {
    EXPECT_EQ(convert("", "absent.cif"), 4);
    EXPECT_EQ(console_, "ERROR: FILE WITH STRUCTURE CANNOT BE OPENED! (absent.cif: No such file or directory)\n");
    const std::string full = cif_text(cubic_cell, {"x, y, z"}, iron_site);
    const auto first_loop = full.find("loop_");
    // Cutting the text before the second loop removes the sites. Cutting out the first loop
    // removes the operations.
    const auto second_loop = full.find("loop_", first_loop + 1);
    EXPECT_EQ(convert(full.substr(0, second_loop)), 4);
    EXPECT_EQ(console_, "ERROR: CANNOT FIND THE LIST OF ATOMS WITHIN CIF FILE!\n");
    EXPECT_EQ(convert(full.substr(0, first_loop) + full.substr(second_loop)), 4);
    EXPECT_EQ(console_, "ERROR: CANNOT FIND THE LIST OF SYMMETRY OPERATIONS WITHIN CIF FILE!\n");
}

TEST_F(CifTest, BadCellsSitesAndOperationsEndTheRunWithAnErrorLine) {
    std::vector<std::pair<std::string, const char*>> cases{
        {cif_text(cubic_cell, {"x, y, z"}, "Fe1 Fe ? 0 0 1\n"), "ATOM"},
        {cif_text(cubic_cell, {"x, y, z"}, "Fe1 Fe 0 0\n"), "ATOM"},
        {cif_text(cubic_cell, {"x, y"}, iron_site), "SYMMETRY"},
        {cif_text(cubic_cell, {"x, y, 2z"}, iron_site), "SYMMETRY"}};
    // The cells cover too few values, zero, negative and unknown lengths, and angles of 0° and
    // 180°. With α = β = γ = 120°, 1 − 3 cos² + 2 cos³ = 1 − 0.75 − 0.25 = 0, so the cell is flat.
    // With 130° the same value is about −0.77, an impossible cell.
    for (const char* cell : {"4 4", "0 4 4 90 90 90", "4 -4 4 90 90 90", "4 4 ? 90 90 90", "4 4 4 90 90 0",
                             "4 4 4 90 90 180", "4 4 4 120 120 120", "4 4 4 130 130 130"}) {
        cases.emplace_back(cif_text(cell, {"x, y, z"}, iron_site), "CELL");
    }
    // Values that would overflow in the cell vectors or the P1 file.
    cases.emplace_back(cif_text("1e308 4 4 90 90 90", {"x, y, z"}, iron_site), "VALUE 1e+308 IN FILE model.cif");
    cases.emplace_back(cif_text(cubic_cell, {"x, y, z"}, "Fe1 Fe 0 -1e31 0 1\n"), "VALUE -1e+31 IN FILE model.cif");
    for (const auto& [text, topic] : cases) {
        EXPECT_EQ(convert(text), 4) << text;
        EXPECT_EQ(console_.rfind("ERROR", 0), 0u) << console_;
        EXPECT_NE(console_.find(topic), std::string::npos) << console_;
    }
}

TEST_F(CifTest, LoopsEndAtTheNextDataBlock) {
    // Each block is a crystal of its own: rock salt with the older operation tag, then a block whose
    // newer tag would otherwise win with its one operation.
    std::string salt = cif_text("5.64 5.64 5.64 90 90 90", fm3m_operations(), "Na1 Na 0 0 0 1\nCl1 Cl 0.5 0.5 0.5 1\n");
    salt.replace(salt.find("data_test"), 9, "data_salt");
    // The rock-salt block uses the older operation tags. Only the next block uses the newer tag,
    // so it must not be read into the first block.
    for (const auto& [tag, older] : {std::pair<std::string, std::string>{"_space_group_symop_id", "_symmetry_equiv_pos_site_id"},
                                     {"_space_group_symop_operation_xyz", "_symmetry_equiv_pos_as_xyz"}}) {
        salt.replace(salt.find(tag), tag.size(), older);
    }
    std::string other = cif_text("4 4 4 90 90 90", {"x, y, z"}, iron_site);
    other.replace(other.find("data_test"), 9, "data_iron");
    const std::string sites_only = "data_global\n_publ_section_title 'no crystal here'\n";
    // "DATA_" in upper case also opens a block. Only the first block is read, which gives the 8
    // atoms of rock salt, and the others are named in one warning.
    EXPECT_EQ(p1_atoms(converted(salt + "DATA_iron_too\n" + other)).size(), 8u) << console_;
    EXPECT_EQ(console_, "WARNING: CIF FILE model.cif HOLDS 3 DATA BLOCKS: ONLY data_salt IS READ, NOT DATA_iron_too, "
                        "data_iron\n");
    // A first block of publication data has no crystal to read.
    const std::string p1 = converted(sites_only + salt);
    EXPECT_EQ(p1_atoms(p1).size(), 8u);
    EXPECT_EQ(p1.substr(0, 7), " 'A B'\n");
    EXPECT_EQ(console_, "WARNING: CIF FILE model.cif HOLDS 2 DATA BLOCKS: ONLY data_salt IS READ, NOT data_global\n");
    // When no block holds a crystal, the run ends with exit code 4.
    EXPECT_EQ(convert(sites_only + "data_empty\n"), 4);
}

TEST_F(CifTest, ASiteSharedByTwoLabelsKeepsTheFirstAndNamesTheOther) {
    const std::string mixed = "Fe1 Fe 0 0 0 0.5\nMg1 Mg 0 0 0 0.5\nO1 O 0.5 0.5 0.5 1\nMg2 Mg 0.5 0.5 0.5 0.1\n";
    // With the centring x + 1/2, y + 1/2, Fe1 and Mg1 both sit at (0, 0, 0) and (0.5, 0.5, 0). O1
    // and Mg2 both sit at (0.5, 0.5, 0.5) and (0, 0, 0.5). Only the first label at each site is
    // kept.
    const auto atoms = p1_atoms(converted(cif_text(cubic_cell, {"x, y, z", "x+1/2, y+1/2, z"}, mixed)));
    ASSERT_EQ(atoms.size(), 4u);
    EXPECT_EQ(atoms[0].label + atoms[1].label + atoms[2].label + atoms[3].label, "Fe1Fe1O1O1");
    EXPECT_EQ(console_,
              "WARNING: SITES Fe1 AND Mg1 OF CIF FILE model.cif SHARE 2 POSITIONS: Fe1 IS KEPT THERE, Mg1 DROPPED "
              "(the model holds one atom per site)\n"
              "WARNING: SITES O1 AND Mg2 OF CIF FILE model.cif SHARE 2 POSITIONS: O1 IS KEPT THERE, Mg2 DROPPED "
              "(the model holds one atom per site)\n");
    // One label listed twice is one site, silently.
    converted(cif_text(cubic_cell, {"x, y, z"}, iron_site + iron_site));
    EXPECT_EQ(console_, "");
}
