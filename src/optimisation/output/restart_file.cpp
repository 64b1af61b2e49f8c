/*
 * Writes and reads the restart file. It holds the complete parameter block, then counters, every
 * state's atom positions and spectra, then added sections of weights, one-dimensional path
 * lengths, run state and clusters. write_restart_text writes these in that order, and
 * load_restart_file reads them back in the same order through RestartReader. The reader ends the
 * process at the first line that disagrees with the parameters already loaded. Run state and
 * clusters are not applied while reading: they wait in calc.resumed_loop and calc.loaded_clusters,
 * and take_up_resumed_loop later copies the loop's values and generator position into the
 * calculation.
 */
#include "optimisation/output/restart_file.hpp"

#include "control/calculation.hpp"
#include "control/console_log.hpp"
#include "control/mt.hpp"
#include "control/number_text.hpp"
#include "control/output_file.hpp"
#include "control/parameter_writer.hpp"
#include "control/process_end.hpp"
#include "optimisation/output/diagnostics.hpp"
#include "optimisation/population/evaluation.hpp"
#include "optimisation/output/history_files.hpp"
#include "optimisation/population/one_dimensional.hpp"
#include "optimisation/output/partial_spectra.hpp"
#include "optimisation/population/state_exafs.hpp"
#include "optimisation/population/state.hpp"
#include "optimisation/output/xyz_output.hpp"
#include "spectra/experimental_spectrum.hpp"
#include "spectra/spectrum_context.hpp"
#include "structure/atom_io.hpp"
#include "structure/structure.hpp"
#include "theory/feff/absorber_edge.hpp"
#include "theory/clusters/clustering.hpp"
#include "theory/paths/pathfinder.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The version of the program that writes the file (the banner's); readers do not depend on it.
const char* const program_version = "6.16";
// 13 significant digits for the ATOMS and SPECTRA sections; write_added_sections then raises the
// precision to max_digits10.
constexpr int atom_precision = 13;
// read_run_state requires this word ahead of the two sums whenever the first run-state line holds
// six values.
const char* const period_sums_label = "PERIOD_RESIDUAL_SUMS";

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

// Clamped to the states that exist: 10 requested with 8 allocated gives 8, and a negative count
// gives 0.
int used_states(const Calculation& calc) {
    const int states = calc.parameters.ints[IntKey::Number_of_states];
    return std::max(0, std::min(states, static_cast<int>(calc.current_states.size())));
}

// A label as long as the width or longer gets no padding, and the value then follows it directly.
void write_padded_label(std::ostream& out, const std::string& label, std::size_t width) {
    out << label << std::string(width > label.size() ? width - label.size() : 0, ' ');
}

// What the main loop adapts as it goes and the generator's position, so that a resumed run draws and
// decides as the run that was never stopped; the displacements again, to the last bit (the atom lines
// hold positions to 13 digits).
void write_run_state(const Calculation& calc, std::ostream& out) {
    const int spectra = calc.parameters.ints[IntKey::Number_of_spectra];
    out << "RUN_STATE" << '\n';
    // Six values on one line. read_run_state takes them in this order: the first two into the
    // calculation, the other four into the resumed loop.
    out << calc.objective_normaliser << ' ' << calc.mean_energy_change << ' ' << calc.log_acceptance << ' '
        << calc.step_length << ' ' << calc.accepted_without_test << ' ' << calc.accepted_by_test << '\n';
    // Named, as files before it held sums of the objective in their place at the end of the line above.
    out << period_sums_label << ' ' << calc.period_residual_sum << ' ' << calc.previous_period_residual_sum << '\n';
    // Five values per spectrum on one shared line: mean residual change, weight, clustering
    // precision, S02 and dE0. The reader also accepts three per spectrum.
    for (int s = 0; s < spectra; ++s) {
        const SpectrumParameters& parameters = calc.spectrum_parameters[at(s)];
        out << calc.spectra[at(s)].mean_residual_change << ' '
            << parameters.doubles[SpectrumDoubleKey::Spectrum_weight] << ' '
            << parameters.doubles[SpectrumDoubleKey::Clustering_precision] << ' '
            << parameters.doubles[SpectrumDoubleKey::S02] << ' ' << parameters.doubles[SpectrumDoubleKey::dE0] << ' ';
    }
    out << '\n' << "DISPLACEMENTS" << '\n';
    // One line per state, holding 3 * atoms values: the x, y and z of each displacement in turn.
    for (int i = 0; i < used_states(calc); ++i) {
        for (const Atom& d : calc.current_states[at(i)].atoms) out << d.x << ' ' << d.y << ' ' << d.z << ' ';
        out << '\n';
    }
    out << "GENERATOR" << '\n';
    // The reader takes exactly MersenneTwister::state_size + 1 words from this line.
    for (const std::uint32_t word : calc.random.position_words()) out << word << ' ';
    out << '\n';
}

// A cluster that never had a member has no representative: its atoms have no label, which a word
// cannot hold.
const char* const no_label = "-";

void write_descriptor(std::ostream& out, const Descriptor& values, int length) {
    for (int c = 0; c < length; ++c) out << values[at(c)] << ' ';
}

// Every edge's clusters, path by path: a line per path (check flag, precision and error maxima of the
// last check, cluster count), two per cluster (its numbers; then its representative and the geometry
// whose FEFF signal it holds, which FEFF gives it again).
void write_clusters(const Calculation& calc, std::ostream& out) {
    // With no path on any edge the CLUSTERS section is left out; read_added_sections then reaches
    // the end after the run state.
    bool any = false;
    for (int e = 0; e < calc.absorber_edge_count; ++e) any = any || !calc.edges[at(e)].pathfinder.paths.empty();
    if (!any) return;
    out << "CLUSTERS" << '\n' << calc.absorber_edge_count << '\n';
    for (int e = 0; e < calc.absorber_edge_count; ++e) {
        const Pathfinder& finder = calc.edges[at(e)].pathfinder;
        out << finder.paths.size() << '\n';
        for (const Path& path : finder.paths) {
            // A negative count is written as 0, and only that many clusters are written, so the
            // count always matches the lines that follow.
            const int clusters = std::max(path.cluster_count, 0);
            out << (path.check ? 1 : 0) << ' ' << path.clustering_precision << ' ' << path.largest_geometric_error << ' '
                << path.largest_exafs_error << ' ' << clusters << '\n';
            for (const Cluster& cluster : std::span(path.clusters).first(at(clusters))) {
                // Clamped to the range read_cluster accepts, so the first cluster line holds 7 + 3
                // * length words.
                const int length = std::clamp(cluster.descriptor_length, 0, max_descriptor_length);
                out << length << ' ' << cluster.member_count << ' ' << cluster.spread << ' ' << cluster.smallest_distance
                    << ' ' << cluster.largest_distance << ' ' << cluster.reserved_error << ' ' << cluster.exafs_error
                    << ' ';
                write_descriptor(out, cluster.centroid, length);
                write_descriptor(out, cluster.nearest, length);
                write_descriptor(out, cluster.farthest, length);
                out << '\n';
                // Clamped in the same way. The second line holds 2 + 5 * atoms words, plus 4 *
                // atoms more when the signal flag is 1.
                const int atoms = std::clamp(cluster.atom_count, 0, max_cluster_atoms);
                out << atoms << ' ';
                for (int a = 0; a < atoms; ++a) {
                    const Atom& atom = cluster.representative_atoms[at(a)];
                    // An empty label is written as the no_label word, which keeps five words per
                    // atom; read_cluster turns it back into an empty label.
                    out << (atom.label.empty() ? no_label : atom.label) << ' ' << atom.x << ' ' << atom.y << ' ' << atom.z << ' '
                        << cluster.representative_potentials[at(a)] << ' ';
                }
                out << (cluster.has_feff_signal ? 1 : 0) << ' ';
                // The FEFF geometry is written only when the flag is 1: three coordinates and one
                // potential per atom.
                for (int a = 0; a < atoms && cluster.has_feff_signal; ++a) {
                    const std::size_t c = 3 * at(a);
                    out << cluster.feff_coordinates[c] << ' ' << cluster.feff_coordinates[c + 1] << ' '
                        << cluster.feff_coordinates[c + 2] << ' ' << cluster.feff_potentials[at(a)] << ' ';
                }
                out << '\n';
            }
        }
    }
}

// What the layout of the counters, atoms and spectra leaves out, after it, so that a reader of that layout
// stops before it: every state's structure weights, the one-dimensional model's path lengths and the run
// state. Written to the last bit, so that a continued run goes on from the same numbers.
void write_added_sections(const Calculation& calc, std::ostream& out) {
    const int states = used_states(calc);
    const int structures = calc.parameters.ints[IntKey::Number_of_structures];
    // From here to the end of the file every double is written with max_digits10 digits, so it
    // reads back to the same bits.
    out << std::setprecision(std::numeric_limits<double>::max_digits10);
    out << "WEIGHTS" << '\n';
    for (int i = 0; i < states; ++i) {
        // One line per state, with one weight per structure.
        for (int j = 0; j < structures; ++j) out << calc.current_states[at(i)].weights[at(j)] << ' ';
        out << '\n';
    }
    const EdgePathLengths lengths = oned_path_lengths(calc);
    // The section is left out when the model gives no lengths. No edge count is written:
    // read_path_lengths reads one block per absorber edge, each a path-count line followed by one
    // line per path.
    if (!lengths.empty()) {
        out << "PATH_LENGTHS" << '\n';
        for (const std::vector<std::vector<double>>& edge : lengths) {
            out << edge.size() << '\n';
            for (const std::vector<double>& path : edge) {
                out << path.size() << ' ';
                for (const double length : path) out << length << ' ';
                out << '\n';
            }
        }
    }
    // Run state before clusters, the order read_added_sections requires.
    write_run_state(calc, out);
    write_clusters(calc, out);
}

void write_restart_text(const Calculation& calc, std::ostream& out) {
    const int states = used_states(calc);
    const int spectra = calc.parameters.ints[IntKey::Number_of_spectra];
    const int structures = calc.parameters.ints[IntKey::Number_of_structures];
    // The complete parameter file comes first; skip_parameter_block passes over it, from BEGIN to
    // END, when loading.
    write_complete_parameter_file(calc, out);
    write_padded_label(out, "Talq version:", 32);
    out << program_version << '\n';
    write_padded_label(out, "Total_iterations:", 42);
    out << calc.iteration << '\n';
    write_padded_label(out, "Residuals:", 38);
    // States outer, spectra inner: state i's residual for spectrum s is entry i * spectra + s,
    // which is how read_counters indexes it.
    for (int i = 0; i < states; ++i) {
        for (int s = 0; s < spectra; ++s) out << calc.current_states[at(i)].spectra[at(s)].residual << ' ';
    }
    out << '\n';
    write_padded_label(out, "Average_delta:", 37);
    out << calc.objective_normaliser << ' ' << '\n';
    write_padded_label(out, "Average_delta_E:", 39);
    out << calc.mean_energy_change << ' ' << '\n';

    // For each structure of each state: a count line, a heading of iteration, state index and
    // structure index, then one line per atom. read_atoms checks the count, the heading and every
    // label.
    out << "ATOMS" << '\n' << std::setprecision(atom_precision);
    for (int i = 0; i < states; ++i) {
        const State& state = calc.current_states[at(i)];
        for (int j = 0; j < structures; ++j) {
            const int atoms = calc.structures[at(j)].atom_count;
            out << atoms << '\n' << calc.iteration << ' ' << i << ' ' << j << '\n';
            for (int a = 0; a < atoms; ++a) {
                const Atom position = get_atom_position(state, j, a);
                // read_atoms reads each atom line as a label followed by three coordinates.
                write_atom(position, position.label, out, "gulp");
            }
        }
    }
    out << "SPECTRA" << '\n';
    for (int i = 0; i < states; ++i) {
        for (int s = 0; s < spectra; ++s) {
            const SignalArray& chi = calc.current_states[at(i)].spectra[at(s)].chi;
            // chi.n values per line; read_spectra requires the same count from the loading
            // calculation's allocation.
            for (int m = 0; m < chi.n; ++m) out << chi.re[at(m)] << ' ';
            out << '\n';
        }
    }
    write_added_sections(calc, out);
}

// Reads what follows the parameter block, line by line, refusing the file at the first thing that does
// not agree with the block.
class RestartReader {
public:
    // The file is opened in the initialiser; is_open tells whether that worked.
    explicit RestartReader(const std::string& file_name) : file_name_(file_name), in_(file_name) {}

    [[noreturn]] void refuse(const std::string& reason) const {
        std::cout << "ERROR: RESTART FILE " << file_name_ << " CANNOT BE LOADED: " << reason << "!" << '\n';
        // Exit code 4. Neither refuse returns, so a caller needs no code after a failed check.
        end_process(4);
    }
    [[noreturn]] void refuse_here(const std::string& reason) const {
        // line_number_ counts every line read, blank lines included, so the reported number is the
        // file's own line number.
        refuse("line " + std::to_string(line_number_) + ": " + reason);
    }

    bool is_open() const { return in_.is_open(); }

    void skip_parameter_block() {
        std::string line;
        bool begun = false;
        while (std::getline(in_, line)) {
            ++line_number_;
            // Whitespace is trimmed, so an indented BEGIN or a line ending in a carriage return
            // still matches. Lines before BEGIN are ignored, and the block ends at the first END
            // after it.
            const std::string text = trimmed(line);
            if (!begun) begun = text == "BEGIN";
            else if (text == "END") return;
        }
        // Also reached when the file has no BEGIN line at all.
        refuse("it ends before its END line");
    }

    // The words of the next line that holds any; false at the end of the file.
    bool next_words(std::vector<std::string>& words) {
        std::string line;
        while (std::getline(in_, line)) {
            ++line_number_;
            std::istringstream split(line);
            words.clear();
            // Splits on whitespace; a blank line gives no words and is passed over.
            for (std::string word; split >> word;) words.push_back(word);
            if (!words.empty()) return true;
        }
        return false;
    }

    // The next line's words, which must be `count` after the leading `label` (no label when empty).
    std::vector<std::string> line_of(const std::string& label, std::size_t count, const std::string& what) {
        std::vector<std::string> words;
        if (!next_words(words)) refuse("it ends before " + what);
        // With a label, the line must hold count + 1 words, and the label is dropped:
        // "Average_delta: 0.5" with count 1 gives {"0.5"}. Count 0 with a label means a line
        // holding only that word, as for ATOMS.
        const std::size_t first = label.empty() ? 0 : 1;
        // words is non-empty here, because next_words returns true only when a line has words.
        if (!label.empty() && words[0] != label) refuse_here("\"" + label + "\" expected, found \"" + words[0] + "\"");
        if (words.size() - first != count) {
            refuse_here(std::to_string(count) + " values of " + what + " expected, found " +
                        std::to_string(words.size() - first));
        }
        words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(first));
        return words;
    }

    // Any finite number (the acceptance factor of a run without uphill moves is -1e100).
    double finite(const std::string& word, const std::string& what) const {
        const std::optional<double> value = parse_whole_number<double>(word);
        // refuse_here does not return, so *value is read only after a successful parse.
        if (!value || !std::isfinite(*value)) refuse_here(what + " \"" + word + "\" is no finite number");
        return *value;
    }

    double real(const std::string& word, const std::string& what) const {
        const std::optional<double> value = parse_whole_number<double>(word);
        // Stricter than finite: the parsed value must also pass is_usable_number.
        if (!value || !is_usable_number(*value)) refuse_here(what + " \"" + word + "\" is no usable number");
        return *value;
    }

    std::int32_t whole(const std::string& word, const std::string& what) const {
        const std::optional<std::int32_t> value = parse_whole_number<std::int32_t>(word);
        if (!value) refuse_here(what + " \"" + word + "\" is no whole number");
        return *value;
    }

private:
    static std::string trimmed(const std::string& line) {
        const auto first = line.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) return "";
        // Keeps everything from the first to the last non-whitespace character: "  END" followed
        // by a carriage return gives "END".
        return line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1);
    }

    std::string file_name_;
    std::ifstream in_;
    int line_number_ = 0;
};

std::string state_text(int i) { return "state " + std::to_string(i); }

void read_counters(Calculation& calc, RestartReader& reader) {
    const int states = used_states(calc);
    const int spectra = calc.parameters.ints[IntKey::Number_of_spectra];
    // Three words, with the label written as two. Only the third word is checked as a number, and
    // its value is discarded.
    const std::vector<std::string> version = reader.line_of("", 3, "the version line");
    reader.real(version[2], "the version");
    const std::int32_t iteration = reader.whole(reader.line_of("Total_iterations:", 1, "the iteration")[0], "the iteration");
    // A negative iteration is refused even though it parses as a whole number.
    if (iteration < 0) reader.refuse_here("the iteration is negative");
    calc.iteration = iteration;

    // One line of states * spectra residuals: 3 states of 2 spectra need 6 values after the label.
    const std::vector<std::string> residuals =
        reader.line_of("Residuals:", at(states) * at(spectra), "the residuals (" + std::to_string(states) + " states of " +
                                                                   std::to_string(spectra) + " spectra)");
    for (int i = 0; i < states; ++i) {
        State& state = calc.current_states[at(i)];
        // The plain mean: the weighted residual is made again by the full evaluation that follows.
        double sum = 0.0;
        for (int s = 0; s < spectra; ++s) {
            const double residual = reader.real(residuals[at(i) * at(spectra) + at(s)], "the residual of " + state_text(i));
            state.spectra[at(s)].residual = residual;
            sum += residual;
        }
        // Residuals of 0.2 and 0.4 give the state 0.3. Its energy is cleared for the evaluation to
        // set.
        state.residual = sum / spectra;
        state.energy = 0.0;
    }
    calc.objective_normaliser = reader.real(reader.line_of("Average_delta:", 1, "Average_delta")[0], "Average_delta");
    // Objectives are residuals divided by it; a run never brings it near zero, so a value that makes them
    // overflow is no value a run wrote.
    for (int i = 0; i < states && calc.objective_normaliser > 0; ++i) {
        if (!std::isfinite(calc.current_states[at(i)].residual / calc.objective_normaliser)) {
            reader.refuse_here("Average_delta " + std::to_string(calc.objective_normaliser) +
                               " makes the objective of " + state_text(i) + " overflow");
        }
    }
    calc.mean_energy_change =
        reader.real(reader.line_of("Average_delta_E:", 1, "Average_delta_E")[0], "Average_delta_E");
}

void read_atoms(Calculation& calc, RestartReader& reader) {
    const int states = used_states(calc);
    const int structures = calc.parameters.ints[IntKey::Number_of_structures];
    // A line holding the word ATOMS alone.
    reader.line_of("ATOMS", 0, "the atoms");
    for (int i = 0; i < states; ++i) {
        State& state = calc.current_states[at(i)];
        for (int j = 0; j < structures; ++j) {
            const Structure& structure = calc.structures[at(j)];
            const std::string block = "structure " + std::to_string(j) + " of " + state_text(i);
            const std::int32_t count = reader.whole(reader.line_of("", 1, "the atoms of " + block)[0], "the atom count");
            // The count must equal the structure's current atom count, so a file written for a
            // structure of another size is refused.
            if (count != structure.atom_count) {
                reader.refuse_here(std::to_string(structure.atom_count) + " atoms of " + block + " expected, found " +
                                   std::to_string(count));
            }
            const std::vector<std::string> heading = reader.line_of("", 3, "the heading of " + block);
            // The heading must repeat the iteration read above and the state and structure
            // indices: "250 1 0" for state 1, structure 0, at iteration 250.
            const std::int32_t expected[3] = {calc.iteration, i, j};
            for (int k = 0; k < 3; ++k) {
                if (reader.whole(heading[at(k)], "the heading") != expected[k]) {
                    reader.refuse_here("the heading of " + block + " should read " + std::to_string(calc.iteration) + " " +
                                       std::to_string(i) + " " + std::to_string(j));
                }
            }
            for (int a = 0; a < count; ++a) {
                const std::string what = "atom " + std::to_string(a) + " of " + block;
                const std::vector<std::string> words = reader.line_of("", 4, what);
                const std::string& label = structure.working_atoms[at(a)].label;
                // Labels are matched against the structure's working atoms in order, so a file
                // with its atoms reordered is refused.
                if (words[0] != label) reader.refuse_here(what + " should be " + label + ", found " + words[0]);
                const Atom position{label, reader.real(words[1], "x of " + what), reader.real(words[2], "y of " + what),
                                    reader.real(words[3], "z of " + what)};
                // Positions go into the state one atom at a time. The structures are rescaled only
                // after every section has been read.
                set_atom_position(state, position, j, a);
            }
        }
    }
}

void read_spectra(Calculation& calc, RestartReader& reader) {
    const int states = used_states(calc);
    const int spectra = calc.parameters.ints[IntKey::Number_of_spectra];
    reader.line_of("SPECTRA", 0, "the spectra");
    for (int i = 0; i < states; ++i) {
        for (int s = 0; s < spectra; ++s) {
            SignalArray& chi = calc.current_states[at(i)].spectra[at(s)].chi;
            const std::string what = "spectrum " + std::to_string(s) + " of " + state_text(i);
            // The allocated length of chi fixes how many values the line must hold.
            const std::vector<std::string> values = reader.line_of("", at(chi.n), what);
            for (int m = 0; m < chi.n; ++m) chi.re[at(m)] = reader.real(values[at(m)], "a value of " + what);
        }
    }
}

void read_weights(Calculation& calc, RestartReader& reader) {
    const int structures = calc.parameters.ints[IntKey::Number_of_structures];
    for (int i = 0; i < used_states(calc); ++i) {
        State& state = calc.current_states[at(i)];
        // One weight per structure on each state's line, in state order.
        const std::vector<std::string> values = reader.line_of("", at(structures), "the weights of " + state_text(i));
        for (int j = 0; j < structures; ++j) {
            state.weights[at(j)] = reader.real(values[at(j)], "a weight of " + state_text(i));
        }
    }
}

// Their count per edge and per path is checked against the paths when the model takes them up.
void read_path_lengths(Calculation& calc, RestartReader& reader) {
    EdgePathLengths lengths(at(calc.absorber_edge_count));
    for (int e = 0; e < calc.absorber_edge_count; ++e) {
        const std::string edge = "edge " + std::to_string(e);
        const std::vector<std::string> head = reader.line_of("", 1, "the path count of " + edge);
        const std::int32_t paths = reader.whole(head[0], "the path count");
        if (paths < 0) reader.refuse_here("the path count of " + edge + " is negative");
        for (std::int32_t p = 0; p < paths; ++p) {
            const std::string what = "the lengths of path " + std::to_string(p) + " of " + edge;
            std::vector<std::string> words;
            if (!reader.next_words(words)) reader.refuse("it ends before " + what);
            const std::int32_t count = reader.whole(words[0], "the length count");
            // The leading count must equal the number of lengths after it: "3 1.9 2.4 3.1" is a
            // path of three lengths. A path with none is the single word 0, since blank lines are
            // skipped.
            if (count < 0 || words.size() - 1 != at(count)) {
                reader.refuse_here(words[0] + " of " + what + " expected, found " + std::to_string(words.size() - 1));
            }
            std::vector<double>& path = lengths[at(e)].emplace_back();
            for (std::size_t m = 1; m < words.size(); ++m) path.push_back(reader.real(words[m], "a value of " + what));
        }
    }
    // Stored for the model to take up; nothing is applied to the paths here.
    calc.loaded_path_lengths = std::move(lengths);
}

void read_run_state(Calculation& calc, RestartReader& reader) {
    const int spectra = calc.parameters.ints[IntKey::Number_of_spectra];
    std::vector<std::string> loop;
    if (!reader.next_words(loop)) reader.refuse("it ends before the run state");
    // Six values and the sums on a line of their own; files before them, eight, the last two sums of
    // the objective, which are checked and left.
    if (loop.size() != 6 && loop.size() != 8) {
        reader.refuse_here("6 or 8 values of the run state expected, found " + std::to_string(loop.size()));
    }
    ResumedLoop resumed;
    // These two overwrite the values read_counters took from Average_delta and Average_delta_E.
    calc.objective_normaliser = reader.real(loop[0], "the running mean of the objective change");
    calc.mean_energy_change = reader.real(loop[1], "the running mean of the energy change");
    // Uses finite rather than real, because the acceptance factor may be -1e100.
    resumed.log_acceptance = reader.finite(loop[2], "the acceptance factor");
    resumed.step_length = reader.real(loop[3], "the step");
    resumed.accepted_without_test = reader.whole(loop[4], "the count of good moves");
    resumed.accepted_by_test = reader.whole(loop[5], "the count of accepted bad moves");
    if (loop.size() == 8) {
        // Parsed only as a check. period_sums_kept stays false, so take_up_resumed_loop rebuilds
        // the sums from the loaded state.
        reader.real(loop[6], "the period sum");
        reader.real(loop[7], "the previous period sum");
    } else {
        // With six values, the two sums must follow on a line led by PERIOD_RESIDUAL_SUMS.
        const std::vector<std::string> sums = reader.line_of(period_sums_label, 2, "the period sums");
        resumed.period_residual_sum = reader.real(sums[0], "the period sum");
        resumed.previous_period_residual_sum = reader.real(sums[1], "the previous period sum");
        resumed.period_sums_kept = true;
    }
    // Three values per spectrum, and in files since they kept them exactly the applied S02 and dE0.
    std::vector<std::string> per_spectrum;
    if (!reader.next_words(per_spectrum)) reader.refuse("it ends before the run state of the spectra");
    // Five per spectrum when the line holds exactly that many, otherwise three, and then the count
    // must be exactly three per spectrum: 2 spectra accept 10 or 6 values.
    const std::size_t width = per_spectrum.size() == 5 * at(spectra) ? 5 : 3;
    if (per_spectrum.size() != width * at(spectra)) {
        reader.refuse_here(std::to_string(3 * spectra) + " or " + std::to_string(5 * spectra) +
                           " values of the run state of the spectra expected, found " + std::to_string(per_spectrum.size()));
    }
    for (int s = 0; s < spectra; ++s) {
        const std::string what = " of spectrum " + std::to_string(s);
        SpectrumParameters& parameters = calc.spectrum_parameters[at(s)];
        const std::size_t first = width * at(s);
        // The weight and the clustering precision replace what the parameter block gave;
        // check_clustering_precision reads that precision.
        calc.spectra[at(s)].mean_residual_change = reader.real(per_spectrum[first], "the mean residual change" + what);
        parameters.doubles[SpectrumDoubleKey::Spectrum_weight] = reader.real(per_spectrum[first + 1], "the weight" + what);
        parameters.doubles[SpectrumDoubleKey::Clustering_precision] =
            reader.real(per_spectrum[first + 2], "the clustering precision" + what);
        if (width < 5) continue;
        const double s02 = reader.real(per_spectrum[first + 3], "S02" + what);
        const double de0 = reader.real(per_spectrum[first + 4], "dE0" + what);
        // Values equal to the parameter block's change nothing. Only a difference stores them and
        // sets exact_corrections_loaded, which makes load_restart_file read the experiments again.
        if (s02 == parameters.doubles[SpectrumDoubleKey::S02] && de0 == parameters.doubles[SpectrumDoubleKey::dE0]) continue;
        parameters.doubles[SpectrumDoubleKey::S02] = s02;
        parameters.doubles[SpectrumDoubleKey::dE0] = de0;
        calc.exact_corrections_loaded = true;
    }
    reader.line_of("DISPLACEMENTS", 0, "the displacements");
    for (int i = 0; i < used_states(calc); ++i) {
        State& state = calc.current_states[at(i)];
        // Three values per atom, with the atom count taken from the state as it is allocated.
        const std::vector<std::string> values = reader.line_of("", 3 * state.atoms.size(), "the displacements of " + state_text(i));
        for (std::size_t a = 0; a < state.atoms.size(); ++a) {
            const std::string what = "a displacement of " + state_text(i);
            state.atoms[a].x = reader.real(values[3 * a], what);
            state.atoms[a].y = reader.real(values[3 * a + 1], what);
            state.atoms[a].z = reader.real(values[3 * a + 2], what);
        }
    }
    reader.line_of("GENERATOR", 0, "the generator");
    const std::size_t words = MersenneTwister::state_size + 1;
    const std::vector<std::string> texts = reader.line_of("", words, "the generator's position");
    for (const std::string& text : texts) {
        const std::optional<std::uint32_t> word = parse_whole_number<std::uint32_t>(text);
        if (!word) reader.refuse_here("the generator's word \"" + text + "\" is no whole number");
        resumed.generator.push_back(*word);
    }
    // continue_from is called here on the words as read; a false return refuses the file.
    if (!calc.random.continue_from(resumed.generator)) reader.refuse_here("the generator's position is out of range");
    // The first restart file is written before the first-shell fit, whose draws come before the loop's:
    // a run resumed from it draws them again from here. A later file's loop goes on from where it was,
    // whatever the stages before the loop draw.
    if (calc.iteration == 0) resumed.generator.clear();
    // The loop's values wait here until take_up_resumed_loop copies them into the calculation.
    calc.resumed_loop = std::move(resumed);
}

Descriptor read_descriptor(RestartReader& reader, const std::vector<std::string>& words, std::size_t& next, int length,
                           const std::string& what) {
    // Zero-initialised, so entries past length stay zero.
    Descriptor values{};
    // next advances in place, so the centroid, nearest and farthest descriptors are read one after
    // another from the same line.
    for (int c = 0; c < length; ++c) values[at(c)] = reader.real(words[next++], what);
    return values;
}

Cluster read_cluster(RestartReader& reader, const std::string& what) {
    Cluster cluster;
    std::vector<std::string> words;
    if (!reader.next_words(words)) reader.refuse("it ends before " + what);
    const std::int32_t length = reader.whole(words[0], "the descriptor length of " + what);
    if (length < 0 || length > max_descriptor_length) reader.refuse_here("the descriptor length of " + what + " is out of range");
    // 7 fixed values, then three descriptors of length values each: a length of 4 needs 19 words.
    if (words.size() != 7 + 3 * at(length)) {
        reader.refuse_here(std::to_string(7 + 3 * length) + " values of " + what + " expected, found " +
                           std::to_string(words.size()));
    }
    cluster.descriptor_length = length;
    cluster.member_count = reader.whole(words[1], "the member count of " + what);
    // A negative member count is refused even though it parses.
    if (cluster.member_count < 0) reader.refuse_here("the member count of " + what + " is negative");
    cluster.spread = reader.real(words[2], "the spread of " + what);
    cluster.smallest_distance = reader.real(words[3], "a distance of " + what);
    cluster.largest_distance = reader.real(words[4], "a distance of " + what);
    cluster.reserved_error = reader.real(words[5], "an error of " + what);
    cluster.exafs_error = reader.real(words[6], "an error of " + what);
    std::size_t next = 7;
    cluster.centroid = read_descriptor(reader, words, next, length, "the centroid of " + what);
    cluster.nearest = read_descriptor(reader, words, next, length, "the nearest member of " + what);
    cluster.farthest = read_descriptor(reader, words, next, length, "the farthest member of " + what);

    if (!reader.next_words(words)) reader.refuse("it ends before the representative of " + what);
    const std::int32_t atoms = reader.whole(words[0], "the atom count of " + what);
    if (atoms < 0 || atoms > max_cluster_atoms) reader.refuse_here("the atom count of " + what + " is out of range");
    // The count word, five words per atom (label, x, y, z, potential) and the flag: 2 atoms give
    // 12 words, or 20 with a FEFF signal.
    const std::size_t plain = 2 + 5 * at(atoms);
    if (words.size() != plain && words.size() != plain + 4 * at(atoms)) {
        reader.refuse_here(std::to_string(plain) + " or " + std::to_string(plain + 4 * at(atoms)) +
                           " values of the representative of " + what + " expected, found " + std::to_string(words.size()));
    }
    cluster.atom_count = atoms;
    next = 1;
    for (int a = 0; a < atoms; ++a) {
        Atom& atom = cluster.representative_atoms[at(a)];
        atom.label = words[next++];
        // The no_label word turns back into an empty label.
        if (atom.label == no_label) atom.label.clear();
        atom.x = reader.real(words[next++], "the representative of " + what);
        atom.y = reader.real(words[next++], "the representative of " + what);
        atom.z = reader.real(words[next++], "the representative of " + what);
        cluster.representative_potentials[at(a)] = reader.whole(words[next++], "a potential of " + what);
    }
    const std::string& held = words[next++];
    if (held != "0" && held != "1") reader.refuse_here("the signal flag of " + what + " is neither 0 nor 1");
    cluster.has_feff_signal = held == "1";
    // The flag must agree with the line's length: 1 needs the longer form, 0 the shorter one.
    if (cluster.has_feff_signal != (words.size() > plain)) reader.refuse_here("the signal of " + what + " does not match its flag");
    for (int a = 0; a < atoms && cluster.has_feff_signal; ++a) {
        const std::size_t c = 3 * at(a);
        for (std::size_t k = 0; k < 3; ++k) cluster.feff_coordinates[c + k] = reader.real(words[next++], "the signal of " + what);
        cluster.feff_potentials[at(a)] = reader.whole(words[next++], "a potential of " + what);
    }
    return cluster;
}

// Their count per edge and per path is checked against the paths when the states take them up.
void read_clusters(Calculation& calc, RestartReader& reader) {
    auto kept = std::make_unique<KeptClusters>();
    // The edge count must match the calculation's absorber edges.
    const std::int32_t edges = reader.whole(reader.line_of("", 1, "the edge count of the clusters")[0], "the edge count");
    if (edges != calc.absorber_edge_count) {
        reader.refuse_here("clusters of " + std::to_string(calc.absorber_edge_count) + " absorber edges expected, found " +
                           std::to_string(edges));
    }
    kept->edges.resize(at(edges));
    for (int e = 0; e < edges; ++e) {
        const std::string edge = "edge " + std::to_string(e);
        const std::int32_t paths = reader.whole(reader.line_of("", 1, "the path count of " + edge)[0], "the path count");
        if (paths < 0) reader.refuse_here("the path count of " + edge + " is negative");
        for (std::int32_t p = 0; p < paths; ++p) {
            const std::string path_text = "path " + std::to_string(p) + " of " + edge;
            // Each path line holds the check flag, the precision, the two error maxima and the
            // cluster count.
            const std::vector<std::string> head = reader.line_of("", 5, "the clusters of " + path_text);
            KeptPathClusters& path = kept->edges[at(e)].emplace_back();
            if (head[0] != "0" && head[0] != "1") reader.refuse_here("the check flag of " + path_text + " is neither 0 nor 1");
            path.check = head[0] == "1";
            path.clustering_precision = reader.real(head[1], "the clustering precision of " + path_text);
            path.largest_geometric_error = reader.real(head[2], "an error of " + path_text);
            path.largest_exafs_error = reader.real(head[3], "an error of " + path_text);
            const std::int32_t clusters = reader.whole(head[4], "the cluster count of " + path_text);
            if (clusters < 0) reader.refuse_here("the cluster count of " + path_text + " is negative");
            for (std::int32_t u = 0; u < clusters; ++u)
                path.clusters.push_back(read_cluster(reader, "cluster " + std::to_string(u) + " of " + path_text));
        }
    }
    // Stored for the states to take up; the pathfinders are not touched here.
    calc.loaded_clusters = std::move(kept);
}

// Files of the layout without them end after the spectra; those without the run state, after the path
// lengths; those without the clusters, after the run state.
void read_added_sections(Calculation& calc, RestartReader& reader) {
    std::vector<std::string> words;
    bool more = reader.next_words(words);
    // Every section is optional, but they come in a fixed order, and a tag must stand alone on its
    // line. A file with WEIGHTS then RUN_STATE loads, while one with RUN_STATE before WEIGHTS is
    // refused at WEIGHTS.
    if (more && words.size() == 1 && words[0] == "WEIGHTS") {
        read_weights(calc, reader);
        more = reader.next_words(words);
    }
    if (more && words.size() == 1 && words[0] == "PATH_LENGTHS") {
        read_path_lengths(calc, reader);
        more = reader.next_words(words);
    }
    if (more && words.size() == 1 && words[0] == "RUN_STATE") {
        read_run_state(calc, reader);
        more = reader.next_words(words);
    }
    if (more && words.size() == 1 && words[0] == "CLUSTERS") {
        read_clusters(calc, reader);
        more = reader.next_words(words);
    }
    // Anything left over, a section out of order included, refuses the file.
    if (more) reader.refuse_here("it holds more than its parameters describe");
}

// A file without sums of the best residual: the iterations of the period under way before the file,
// and the period before them, count as if the best state had kept the residual it was loaded with, so
// that the first checkpoint after the resume asks whether the best residual has fallen below it. Added
// one by one, as the loop adds them, so that a run that has stalled since sums them to the same bits.
void restart_period_sums_from_loaded_state(Calculation& calc) {
    const int time2 = calc.parameters.ints[IntKey::time2];
    const int best = calc.best_state_index;
    // No period length, no best state, or a best state out of range leaves the sums untouched.
    if (time2 <= 0 || best < 0 || best >= used_states(calc)) return;
    // The best state's objective before normalising is the value that each past iteration is taken
    // to add.
    const double residual = unnormalised_objective(calc, calc.current_states[at(best)]);
    // Stage 10 of the restart raised the file's iteration by one.
    const int saved = calc.iteration - 1;
    calc.period_residual_sum = 0.0;
    // With time2 = 100 and a saved iteration of 250, 50 iterations of the current period have
    // passed, so 50 additions.
    for (int k = 0; k < saved % time2; ++k) calc.period_residual_sum += residual;
    // Before the first full period there is no previous sum, and no_period_sum marks that.
    if (saved < time2) {
        calc.previous_period_residual_sum = no_period_sum;
        return;
    }
    calc.previous_period_residual_sum = 0.0;
    // A full period, so 100 additions in the example above.
    for (int k = 0; k < time2; ++k) calc.previous_period_residual_sum += residual;
}

}  // namespace

std::string restart_file_name(const Calculation& calc) {
    // The File_for_restart string with the iteration appended in decimal, so each iteration's file
    // has its own name.
    return calc.parameters.strings[StringKey::File_for_restart] + std::to_string(calc.iteration);
}

void write_restart_file_alone(const Calculation& calc) {
    // Written with OutputKind::required, unlike restartClusters.dat and the chi and
    // partial-spectra files, which pass optional.
    write_whole_file(restart_file_name(calc), [&](std::ostream& out) { write_restart_text(calc, out); },
                     OutputKind::required);
}

void write_restart_file(Calculation& calc) {
    write_restart_file_alone(calc);
    // restartClusters.dat comes next. The best state is then found, because the xyz and
    // partial-spectra files depend on it.
    write_restart_clusters(calc);
    find_best_state(calc);
    // The partial spectra show the best state's whole grid.
    if (calc.best_state_index >= 0) complete_state_chi(calc, calc.best_state_index);
    write_state_xyz_files(calc);
    for (int s = 0; s < calc.parameters.ints[IntKey::Number_of_spectra]; ++s) {
        // best_state_index may be negative; compute_path_columns then leaves every path's chi
        // zero.
        write_partial_spectra_files(calc.spectra[at(s)], calc.best_state_index, &calc.unwritten_outputs);
    }
}

void load_restart_file(Calculation& calc) {
    log_line("      --> LOADING RESTART FILE");
    // The restart file is the parameter file itself: its parameter block is skipped, and
    // everything after it is read.
    RestartReader reader(calc.parameter_file_name);
    if (!reader.is_open()) reader.refuse("it cannot be opened");
    reader.skip_parameter_block();
    read_counters(calc, reader);
    read_atoms(calc, reader);
    read_spectra(calc, reader);
    // The sections are read in the order write_restart_text wrote them: counters, atoms, spectra,
    // then the added sections.
    read_added_sections(calc, reader);
    for (int j = 0; j < calc.parameters.ints[IntKey::Number_of_structures]; ++j) {
        Structure& structure = calc.structures[at(j)];
        // Every structure is rescaled from old_basis to basis once all positions are set.
        rescale_structure(structure, structure.basis, structure.old_basis);
    }
    // The best state is chosen from the residuals that read_counters loaded.
    find_best_state(calc);

    // A continued refinement goes on from the file's iteration; the other modes only read the states.
    if (calc.flags.restart) cut_histories_to_iteration(calc, calc.iteration);
    // The parameter block keeps S02 and dE0 to six digits: the experiments read with those are read again
    // with the values the run applied.
    if (calc.flags.restart && calc.exact_corrections_loaded) {
        for (int s = 0; s < calc.parameters.ints[IntKey::Number_of_spectra]; ++s) load_experimental_spectrum(calc.spectra[at(s)]);
    }
}

bool continues_main_loop(const Calculation& calc) {
    // Stage 10 of a restart raises the file's iteration by one.
    return calc.flags.restart && calc.iteration > 1;
}

void take_up_resumed_loop(Calculation& calc) {
    // Sums are rebuilt from the loaded state when the loop continues and the file kept none, as
    // with the eight-value layout or a file without a run state.
    if (continues_main_loop(calc) && !(calc.resumed_loop && calc.resumed_loop->period_sums_kept))
        restart_period_sums_from_loaded_state(calc);
    // Without a run state, nothing else changes.
    if (!calc.resumed_loop) return;
    const ResumedLoop& resumed = *calc.resumed_loop;
    calc.log_acceptance = resumed.log_acceptance;
    calc.step_length = resumed.step_length;
    calc.accepted_without_test = resumed.accepted_without_test;
    calc.accepted_by_test = resumed.accepted_by_test;
    // Only the six-value layout carries sums; otherwise the rebuilt or current sums stay.
    if (resumed.period_sums_kept) {
        calc.period_residual_sum = resumed.period_residual_sum;
        calc.previous_period_residual_sum = resumed.previous_period_residual_sum;
    }
    // An empty generator, as left for a file of iteration 0, keeps the generator where it stands.
    if (!resumed.generator.empty()) calc.random.continue_from(resumed.generator);
    // Emptied once taken up, so a second call finds no resumed loop to copy.
    calc.resumed_loop.reset();
}
