/*
 * Writes and reads single atom lines in a few named text layouts, and reads the comment line and
 * real-atom count from xyz headers. Each function picks its layout by comparing the format string.
 * The readers rely on stream extraction, so an unreadable token leaves the stream failed for the
 * caller to detect.
 */
#include "structure/atom_io.hpp"

#include "control/number_text.hpp"
#include "structure/elements.hpp"

#include <sstream>

void write_atom(const Atom& atom, const std::string& label, std::ostream& out, const std::string& format) {
    if (format == "gulp") {
        out << label << ' ' << atom.x << ' ' << atom.y << ' ' << atom.z << '\n';
    } else if (format == "feff") {
        out << atom.x << ' ' << atom.y << ' ' << atom.z << ' ' << label << '\n';
    } else if (format == "no_new_line") {
        out << label << ' ' << atom.x << ' ' << atom.y << ' ' << atom.z << ' ';
    }
}

void write_atom_feff_ipot(const Atom& atom, int ipot, std::ostream& out, const std::string& format) {
    // Uses the atom's own label as the trailing text, so the output is the tagged form with
    // atom.label.
    write_atom_feff_ipot_tagged(atom, ipot, atom.label, out, format);
}

void write_atom_feff_ipot_tagged(const Atom& atom, int ipot, const std::string& text, std::ostream& out,
                                 const std::string& format) {
    // Only "feff" lines carry a potential index; any other format name writes nothing.
    if (format != "feff") return;
    out << atom.x << ' ' << atom.y << ' ' << atom.z << ' ' << ipot << ' ' << text << '\n';
}

void read_atom(Atom& atom, std::istream& in, const std::string& format, double scale) {
    if (format == "gulp") {
        in >> atom.label >> atom.x >> atom.y >> atom.z;
    } else if (format == "gulpmc") {
        int z = 0;
        // Holds the second column, read only to move the stream past it.
        int ignored = 0;
        if (in >> z) {
            // A number outside the table is no element; the stream is failed like any unreadable token.
            if (z >= 1 && z <= element_count) atom.label = element_symbol(z);
            else in.setstate(std::ios::failbit);
        }
        in >> ignored >> atom.x >> atom.y >> atom.z;
    } else if (format == "nolabel") {
        in >> atom.x >> atom.y >> atom.z;
    }
    // Runs for every format, unknown ones included, so coordinates left from before are still
    // multiplied by scale.
    atom.x *= scale;
    atom.y *= scale;
    atom.z *= scale;
}

void read_atom_unscaled(Atom& atom, std::istream& in, const std::string& format) { read_atom(atom, in, format, 1.0); }

bool read_xyz_comment_line(std::istream& in, std::string& comment) {
    std::string rest_of_count_line;
    // The first getline takes only what follows the extracted count on its line (often nothing);
    // the second getline reads the comment.
    if (!std::getline(in, rest_of_count_line) || !std::getline(in, comment)) return false;
    // Drops the carriage return that CRLF line ends leave behind.
    if (!comment.empty() && comment.back() == '\r') comment.pop_back();
    return true;
}

std::optional<std::int32_t> xyz_real_atom_count(const std::string& comment) {
    std::istringstream words(comment);
    std::string first, count;
    // "#First 64 lines" gives 64, while "# First 64" fails the compare and yields nothing.
    if (!(words >> first >> count) || first != "#First") return std::nullopt;
    return parse_whole_number<std::int32_t>(count);
}
