/*
 * Checks the restart checkpoint. write_restart_file writes the whole parameter block, then the
 * counters, every state's atoms, the spectra, the weights, the run state and the clusters, to a
 * file named by the restart prefix and the iteration, by way of a ".tmp" file. Loading goes
 * through prepare_calculation_through_paths with one mode flag set: phantoms returns 0 after
 * loading, restart continues (-1) and beststate writes the best state alone. The helpers make
 * damaged or older copies of a good file (cut short, one word replaced, a cluster line halved, a
 * signal flag cleared) so that each kind of damage is shown to be refused with code 4 and an error
 * naming the file.
 */
#include "test_support.hpp"
#include "control/parameter_writer.hpp"
#include "optimisation/copper_model.hpp"
#include "optimisation/population/evaluation.hpp"
#include "control/mt.hpp"
#include "optimisation/output/restart_file.hpp"
#include "spectra/experimental_spectrum.hpp"
#include "spectra/spectrum_context.hpp"
#include "theory/clusters/clustering.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Binary mode writes the text byte for byte, with no line-end translation.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A final line end gives no extra empty line.
std::vector<std::string> lines_in(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The model evaluated once and saved at iteration 100 (with default names, as "restart100").
void save_at_iteration_100(CopperModel& model) {
    CaptureStdout quiet;
    evaluate_states(*model.calc, true, true, true, true, true, -1, -1);
    model.calc->iteration = 100;
    // 0.125 and 0.25 are exact in binary, so they print as "0.125" and "0.25" in the lines the
    // first test compares.
    model.calc->objective_normaliser = 0.125;
    model.calc->mean_energy_change = 0.25;
    write_restart_file(*model.calc);
}

// code is the exit code, or -1 when preparation returned without ending the run. calc is kept so
// each test can inspect what was loaded.
struct LoadRun {
    int code;
    std::string output;
    std::unique_ptr<Calculation> calc;
};

// Stages 1 to 9 (or to the end of the mode) on the given restart file, with one mode flag set.
LoadRun load(const std::string& file_name, bool RunFlags::*mode) {
    // The member pointer picks which mode flag to raise on a fresh Calculation, e.g.
    // &RunFlags::restart.
    LoadRun run{-1, "", std::make_unique<Calculation>()};
    run.calc->flags.*mode = true;
    CaptureStdout capture;
    run.code = exit_code_of([&] { prepare_calculation_through_paths(*run.calc, file_name, ""); });
    run.output = capture.text();
    return run;
}

// The largest difference of any single coordinate between the two states' atoms, taken over a's
// atom count.
double largest_displacement_gap(const State& a, const State& b) {
    double gap = 0.0;
    for (std::size_t k = 0; k < a.atoms.size(); ++k) {
        gap = std::max({gap, std::abs(a.atoms[k].x - b.atoms[k].x), std::abs(a.atoms[k].y - b.atoms[k].y),
                        std::abs(a.atoms[k].z - b.atoms[k].z)});
    }
    return gap;
}

std::string replaced_once(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    // Throwing when the text is absent keeps a case from passing on a file that was never changed.
    if (at == std::string::npos) throw std::runtime_error("no " + from);
    return text.replace(at, from.size(), to);
}

// The text with word `n` (from 0) of what follows `mark` on its line replaced.
std::string with_word_after(const std::string& text, const std::string& mark, int n, const std::string& word) {
    // The line taken is what follows the first occurrence of mark up to the next line end. The
    // words are joined again with one leading space each, so only the word count and content of
    // the line are kept, not its spacing.
    const auto line_start = text.find(mark) + mark.size();
    const auto line_end = text.find('\n', line_start);
    std::istringstream in(text.substr(line_start, line_end - line_start));
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    // at() throws when the line has fewer than n + 1 words.
    words.at(static_cast<std::size_t>(n)) = word;
    std::string line;
    for (const std::string& w : words) line += ' ' + w;
    return text.substr(0, line_start) + line + text.substr(line_end);
}

// The first cluster line after the clusters' heads, cut in the middle of its numbers.
std::string cut_clusters_line(const std::string& text) {
    const std::size_t clusters = text.find("CLUSTERS\n");
    std::size_t line = clusters;
    // Each step moves past one line end: past CLUSTERS, the edge count, the path count and the
    // first path line, to the start of the first cluster line.
    for (int k = 0; k < 4; ++k) line = text.find('\n', line) + 1;  // CLUSTERS, edges, paths, the first path
    const std::size_t end = text.find('\n', line);
    // The result starts at CLUSTERS, and callers put the text before it in front. The cluster line
    // keeps only the first half of its characters.
    return text.substr(clusters, line - clusters) + text.substr(line, (end - line) / 2) + "\n" + text.substr(end + 1);
}

// The first representative line that holds a signal (label x y z potential per atom, then the flag and x y z
// potential per atom), its flag set to 0.
std::string flag_without_signal(const std::string& text) {
    std::size_t begin = text.find("CLUSTERS\n");
    for (std::size_t end = text.find('\n', begin); end != std::string::npos; begin = end + 1, end = text.find('\n', begin)) {
        std::istringstream in(text.substr(begin, end - begin));
        std::vector<std::string> words;
        for (std::string word; in >> word;) words.push_back(word);
        // A line for n atoms has 9n + 2 words: a first word, 5n for the label, x, y, z and
        // potential of each atom, the flag, 4n for the FEFF x, y, z and potential, and one more.
        // So n = (size - 2) / 9 and the flag sits at 5n + 1. For two atoms that is 20 words with
        // the flag at 11.
        if (words.size() < 11 || (words.size() - 2) % 9 != 0) continue;
        const std::size_t flag = (words.size() - 2) / 9 * 5 + 1;
        if (words[flag] != "1") continue;
        words[flag] = "0";
        std::string line;
        // Rejoined with a trailing space after each word. Clearing a flag of 1 leaves signal
        // values behind it that the flag now denies.
        for (const std::string& word : words) line += word + ' ';
        return text.substr(0, begin) + line + text.substr(end);
    }
    throw std::runtime_error("no cluster holds a signal");
}

}  // namespace

TEST(RestartFile, NamedByIterationWithTheCountersInTheirColumnsAfterTheWholeParameterBlock) {
    CopperModel model("");
    save_at_iteration_100(model);
    // The default name is "restart" followed by the iteration.
    EXPECT_EQ(restart_file_name(*model.calc), "restart100");
    ASSERT_TRUE(fs::exists("restart100"));
    // The temporary file is gone once the write has finished.
    EXPECT_FALSE(fs::exists("restart100.tmp"));

    const std::string text = file_text("restart100");
    std::ostringstream head;
    write_complete_parameter_file(*model.calc, head);
    // The file begins with the complete parameter block, byte for byte, as
    // write_complete_parameter_file makes it.
    ASSERT_EQ(text.substr(0, head.str().size()), head.str());

    const std::vector<std::string> lines = lines_in(text.substr(head.str().size()));
    EXPECT_EQ(lines[0], "Talq version:                   6.16");
    EXPECT_EQ(lines[1], "Total_iterations:                         100");
    std::ostringstream residuals;
    residuals << "Residuals:" << std::string(28, ' ');
    for (const State& state : model.calc->current_states) residuals << state.spectra[0].residual << ' ';
    EXPECT_EQ(lines[2], residuals.str());
    EXPECT_EQ(lines[3], "Average_delta:                       0.125 ");
    EXPECT_EQ(lines[4], "Average_delta_E:                       0.25 ");
    EXPECT_EQ(lines[5], "ATOMS");
    EXPECT_EQ(lines[6], "32");
    // Each state's block heading: the iteration, the state index, then 0.
    EXPECT_EQ(lines[7], "100 0 0");
    std::ostringstream first_atom;
    first_atom << std::setprecision(13) << "Cu " << model.state(0).atoms[0].x << ' ' << model.state(0).atoms[0].y << ' '
               << model.state(0).atoms[0].z;
    EXPECT_EQ(lines[8], first_atom.str()) << "the first atom sits at the origin, so its position is its displacement";
    // Six lines lead up to and include the atom count, then each of the four states has a heading
    // and 32 atom lines: 6 + 4 x 34 = 142.
    const std::size_t spectra = 6 + 4 * (2 + 32);
    EXPECT_EQ(lines[spectra], "SPECTRA");
    const Pathfinder& finder = model.finder();
    // This sums to 21 lines after SPECTRA: four spectrum lines, WEIGHTS and four weight lines,
    // RUN_STATE and its three lines, DISPLACEMENTS and four lines, then GENERATOR and its line.
    const std::size_t clusters_line = spectra + 1 + 4 + 1 + 4 + 4 + 1 + 4 + 2;
    // After CLUSTERS come the edge count and the path count, then one line per path and two per
    // cluster.
    ASSERT_EQ(lines.size(), clusters_line + 3 + finder.paths.size() + 2 * static_cast<std::size_t>(count_clusters(finder)));
    std::istringstream values(lines[spectra + 1]);
    int count = 0;
    for (double value; values >> value;) ++count;
    // A spectrum line holds one value per k point of the spectrum's own grid.
    EXPECT_EQ(count, model.calc->spectrum_parameters[0].nk);
    EXPECT_EQ(lines[spectra + 1].back(), ' ');
    // Then what that layout leaves out: each state's structure weights (no path lengths outside the 1D
    // model).
    EXPECT_EQ(lines[spectra + 5], "WEIGHTS");
    EXPECT_EQ(lines[spectra + 6], "1 ");
    // And last the run state: the loop's values, the period sums of the best residual under their name,
    // one line of three per spectrum, every state's 3 x 32 displacements and the generator's 624 words and
    // position.
    EXPECT_EQ(lines[spectra + 10], "RUN_STATE");
    EXPECT_EQ(lines[spectra + 11].rfind("0.125 0.25 ", 0), 0u) << lines[spectra + 11];
    EXPECT_EQ(lines[spectra + 12], "PERIOD_RESIDUAL_SUMS 0 1000000");
    EXPECT_EQ(lines_in(lines[spectra + 13]).size(), 1u);
    EXPECT_EQ(lines[spectra + 14], "DISPLACEMENTS");
    EXPECT_EQ(lines[spectra + 19], "GENERATOR");
    std::istringstream words(lines[spectra + 20]);
    count = 0;
    for (std::string word; words >> word;) ++count;
    // 624 words of generator state and its position.
    EXPECT_EQ(count, 625);
    // And the clusters: the edge count, each edge's path count, a line per path and two per cluster.
    EXPECT_EQ(lines[clusters_line], "CLUSTERS");
    EXPECT_EQ(lines[clusters_line + 1], "1");
    EXPECT_EQ(lines[clusters_line + 2], std::to_string(finder.paths.size()));
}

// The clusters come back whole, to the last bit; the signal a cluster holds is that of the geometry FEFF
// had, which a later evaluation of the population may have left behind its representative.
TEST(RestartFile, TheClustersComeBackAsTheRunHadThem) {
    CopperModel model("");
    save_at_iteration_100(model);
    Path& first = model.finder().paths[0];
    ASSERT_GE(first.cluster_count, 1);
    Cluster& moved = first.clusters[0];
    // Moving a representative atom makes it differ from the geometry stored for FEFF, so the test
    // can tell which of the two the file keeps.
    moved.representative_atoms[1].x += 0.25;  // a representative whose signal FEFF has not made yet
    first.check = false;
    // 1/3 and 2/7 have no short decimal form, so they compare equal only if written at full
    // precision.
    first.clustering_precision = 1.0 / 3.0;
    first.largest_exafs_error = 2.0 / 7.0;
    {
        CaptureStdout quiet;
        write_restart_file(*model.calc);
    }
    // Phantoms mode loads the file and ends the run with 0, keeping the read clusters in
    // loaded_clusters.
    const LoadRun run = load("restart100", &RunFlags::phantoms);
    ASSERT_EQ(run.code, 0) << run.output;
    ASSERT_TRUE(run.calc->loaded_clusters);
    const std::vector<KeptPathClusters>& kept = run.calc->loaded_clusters->edges.at(0);
    const Pathfinder& finder = model.finder();
    ASSERT_EQ(kept.size(), finder.paths.size());
    EXPECT_TRUE(kept_clusters_fit(finder, kept));
    for (std::size_t p = 0; p < kept.size(); ++p) {
        const Path& path = finder.paths[p];
        EXPECT_EQ(kept[p].check, path.check);
        EXPECT_EQ(kept[p].clustering_precision, path.clustering_precision);
        EXPECT_EQ(kept[p].largest_exafs_error, path.largest_exafs_error);
        ASSERT_EQ(kept[p].clusters.size(), static_cast<std::size_t>(path.cluster_count)) << p;
        for (std::size_t u = 0; u < kept[p].clusters.size(); ++u) {
            const Cluster& a = path.clusters[u];
            const Cluster& b = kept[p].clusters[u];
            ASSERT_EQ(a.descriptor_length, b.descriptor_length);
            for (int c = 0; c < a.descriptor_length; ++c) {
                const std::size_t i = static_cast<std::size_t>(c);
                // Exact comparison, since the clusters must come back to the last bit.
                EXPECT_TRUE(a.centroid[i] == b.centroid[i] && a.farthest[i] == b.farthest[i] && a.nearest[i] == b.nearest[i])
                    << p << " " << u << " " << c;
            }
            EXPECT_EQ(a.member_count, b.member_count);
            EXPECT_EQ(a.spread, b.spread);
            EXPECT_EQ(a.has_feff_signal, b.has_feff_signal);
            EXPECT_EQ(a.feff_coordinates, b.feff_coordinates);
            EXPECT_EQ(a.feff_potentials, b.feff_potentials);
            for (int k = 0; k < path.nleg; ++k) {
                const Atom& x = a.representative_atoms[static_cast<std::size_t>(k)];
                const Atom& y = b.representative_atoms[static_cast<std::size_t>(k)];
                EXPECT_EQ(x.label, y.label);
                EXPECT_TRUE(x.x == y.x && x.y == y.y && x.z == y.z) << p << " " << u << " " << k;
            }
        }
    }
    // The moved representative and the stored FEFF geometry still differ after loading, so both
    // were written separately.
    EXPECT_NE(kept[0].clusters[0].representative_atoms[1].x, kept[0].clusters[0].feff_coordinates[3]);

    // Bound again, the paths hold those clusters with the signals FEFF makes of the geometries they held.
    Calculation& calc = *model.calc;
    std::vector<std::vector<double>> signals;
    for (const Path& path : finder.paths) signals.push_back(path.cluster_amplitude);
    // The amplitudes are zeroed so that equality after binding shows the binding restored them.
    for (Path& path : model.finder().paths) std::fill(path.cluster_amplitude.begin(), path.cluster_amplitude.end(), 0.0);
    {
        CaptureStdout quiet;
        ASSERT_TRUE(bind_states_to_kept_clusters(calc, *run.calc->loaded_clusters));
    }
    for (std::size_t p = 0; p < finder.paths.size(); ++p) {
        EXPECT_EQ(finder.paths[p].cluster_amplitude, signals[p]) << p;
        EXPECT_EQ(finder.paths[p].clusters[0].centroid, kept[p].clusters[0].centroid);
    }
    // The check flag of false set before saving is carried through binding.
    EXPECT_FALSE(finder.paths[0].check);
    // Clusters of other paths are not taken up.
    KeptClusters other = *run.calc->loaded_clusters;
    // With a path's entry dropped, the kept clusters no longer match the paths, and binding is
    // refused.
    other.edges[0].pop_back();
    EXPECT_FALSE(bind_states_to_kept_clusters(calc, other));
    other = *run.calc->loaded_clusters;
    // A descriptor length that differs from the path's is enough for kept_clusters_fit to reject
    // the set.
    other.edges[0][0].clusters[0].descriptor_length += 1;
    EXPECT_FALSE(kept_clusters_fit(finder, other.edges[0]));
}

// Two spectra of different k ranges and weights, and settings the canonical layout leaves out.
TEST(RestartFile, AContinuedRunGetsBackThePopulationTheCountersAndEverySetting) {
    CopperModel model("Number_of_spectra 2\nk_min 2 3\nSpectrum_weight 0.2 0.8\nNorm_type L1\ncrossoverT 0\n"
                      "adjust_step 1\nMC_temperature 250\nLJ_epsilons 0.1 0.2 0.3 0.4 0.5 0.625\n");
    save_at_iteration_100(model);
    // Weights of 1/3, 1/4, 1/5 and 1/6 need full precision to come back equal.
    for (int i = 0; i < 4; ++i) model.state(i).weights[0] = 1.0 / (3.0 + i);
    Calculation& saving = *model.calc;
    saving.objective_normaliser = 1.0 / 3.0;
    saving.log_acceptance = -1e100;
    saving.step_length = 0.1 / 1.1;
    saving.accepted_without_test = 7;
    saving.accepted_by_test = 2;
    saving.period_residual_sum = 12.0 / 7.0;
    saving.previous_period_residual_sum = 1e6;
    saving.spectra[1].mean_residual_change = 0.3 / 7.0;
    saving.spectrum_parameters[1].doubles[SpectrumDoubleKey::Spectrum_weight] = 0.8 / 3.0;
    saving.spectrum_parameters[0].doubles[SpectrumDoubleKey::Clustering_precision] = 0.1 / 3.0;
    saving.spectrum_parameters[1].doubles[SpectrumDoubleKey::S02] = 2.0 / 3.0;  // as -autoES applies them
    saving.spectrum_parameters[1].doubles[SpectrumDoubleKey::dE0] = -1.0 / 7.0;
    // Five draws move the generator away from its seed before it is saved.
    for (int i = 0; i < 5; ++i) uniform_random(saving);
    {
        CaptureStdout quiet;
        write_restart_file(saving);
    }
    std::vector<double> next_draws;
    // The three draws that follow the save, which the loaded generator must repeat.
    for (int i = 0; i < 3; ++i) next_draws.push_back(uniform_random(saving));

    // A history reaching past iteration 100; loading must cut it after the line for 100.
    std::ofstream("output.dat") << "[#] header\n0 1 \n100 2 \n105 3 \n110 4";
    const LoadRun run = load("restart100", &RunFlags::restart);
    ASSERT_EQ(run.code, -1) << run.output;
    EXPECT_NE(run.output.find("      --> LOADING RESTART FILE\n"), std::string::npos);
    Calculation& calc = *run.calc;
    EXPECT_EQ(calc.iteration, 100);
    // What the loop adapts comes back to the last bit, the loop's own values when the loop takes them up.
    EXPECT_EQ(calc.objective_normaliser, 1.0 / 3.0);
    EXPECT_EQ(calc.mean_energy_change, 0.25);
    EXPECT_EQ(calc.spectra[1].mean_residual_change, 0.3 / 7.0);
    EXPECT_EQ(calc.spectrum_parameters[1].doubles[SpectrumDoubleKey::Spectrum_weight], 0.8 / 3.0);
    EXPECT_EQ(calc.spectrum_parameters[0].doubles[SpectrumDoubleKey::Clustering_precision], 0.1 / 3.0);
    // The corrections come back beyond the six digits of the parameter block, and the experiment is read
    // again with them.
    EXPECT_EQ(calc.spectrum_parameters[1].doubles[SpectrumDoubleKey::S02], 2.0 / 3.0);
    EXPECT_EQ(calc.spectrum_parameters[1].doubles[SpectrumDoubleKey::dE0], -1.0 / 7.0);
    {
        SignalArray exact = calc.spectra[1].exp_chi;
        CaptureStdout quiet;
        calc.spectrum_parameters[1].doubles[SpectrumDoubleKey::S02] = 0.666667;
        calc.spectrum_parameters[1].doubles[SpectrumDoubleKey::dE0] = -0.142857;
        load_experimental_spectrum(calc.spectra[1]);
        EXPECT_NE(exact.re, calc.spectra[1].exp_chi.re) << "read with the six-digit values it would differ";
        calc.spectrum_parameters[1].doubles[SpectrumDoubleKey::S02] = 2.0 / 3.0;
        calc.spectrum_parameters[1].doubles[SpectrumDoubleKey::dE0] = -1.0 / 7.0;
        load_experimental_spectrum(calc.spectra[1]);
        EXPECT_EQ(exact.re, calc.spectra[1].exp_chi.re);
    }
    // This draw moves the loaded generator; take_up_resumed_loop then sets it back to the saved
    // state, so the next draws still match.
    uniform_random(calc);  // a stage before the loop that draws
    take_up_resumed_loop(calc);
    EXPECT_EQ(calc.log_acceptance, -1e100);
    EXPECT_EQ(calc.step_length, 0.1 / 1.1);
    EXPECT_EQ(calc.accepted_without_test, 7);
    EXPECT_EQ(calc.accepted_by_test, 2);
    EXPECT_EQ(calc.period_residual_sum, 12.0 / 7.0);
    EXPECT_EQ(calc.previous_period_residual_sum, 1e6);
    for (const double draw : next_draws) EXPECT_EQ(uniform_random(calc), draw) << "the generator goes on where it was";
    EXPECT_EQ(calc.spectrum_parameters[0].norm_code, norm_L1);
    EXPECT_FALSE(calc.parameters.bools[BoolKey::crossoverT]);
    EXPECT_TRUE(calc.parameters.bools[BoolKey::adjust_step]);
    EXPECT_EQ(calc.parameters.doubles[DoubleKey::MC_temperature], 250.0);
    EXPECT_EQ(calc.parameters.lj_epsilons[5], 0.625);

    ASSERT_EQ(calc.current_states.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const State& saved = model.state(i);
        const State& loaded = calc.current_states[static_cast<std::size_t>(i)];
        EXPECT_EQ(largest_displacement_gap(saved, loaded), 0.0) << i;
        const double r0 = loaded.spectra[0].residual, r1 = loaded.spectra[1].residual;
        EXPECT_NEAR(r0, saved.spectra[0].residual, 1e-5 * std::abs(saved.spectra[0].residual));
        EXPECT_NEAR(r1, saved.spectra[1].residual, 1e-5 * std::abs(saved.spectra[1].residual));
        // Each state's residual is the plain mean of the two spectra's residuals, which only
        // differs from the weighted sum when the two residuals differ.
        EXPECT_GT(std::abs(r0 - r1), 1e-3) << "the spectra must differ for the mean to be told from the weighted sum";
        EXPECT_EQ(loaded.residual, (r0 + r1) / 2) << "the plain mean, not weighted by Spectrum_weight";
        EXPECT_EQ(loaded.weights[0], saved.weights[0]);
        for (int s = 0; s < 2; ++s) {
            const SignalArray& a = saved.spectra[static_cast<std::size_t>(s)].chi;
            const SignalArray& b = loaded.spectra[static_cast<std::size_t>(s)].chi;
            ASSERT_EQ(a.n, b.n);
            for (int m = 0; m < a.n; ++m) EXPECT_NEAR(a.re[static_cast<std::size_t>(m)], b.re[static_cast<std::size_t>(m)], 1e-12);
        }
    }
    // The two k_min values give the two spectra grids of different lengths.
    EXPECT_NE(calc.spectrum_parameters[0].nk, calc.spectrum_parameters[1].nk);

    // The loaded population is reported on the console; the history is cut back to iteration 100 and gets
    // nothing more, as it holds that generation already.
    EXPECT_EQ(file_text("output.dat"), "[#] header\n0 1 \n100 2 \n");
    EXPECT_NE(run.output.find("\tGENERATION:\n\t\t100\n"), std::string::npos);
    // The file carries no model chi on the fixed grid: the run's spectrum files are not touched.
    for (const char* file : {"EXAFS.dat", "ft.dat", "histoEXAFS.dat", "output.xyz"}) EXPECT_FALSE(fs::exists(file)) << file;
    // That report is the loading stage's: reading the file by itself reports nothing.
    CaptureStdout again;
    // Reading the file again leaves the iteration at 100.
    load_restart_file(calc);
    EXPECT_EQ(again.text().find("GENERATION:"), std::string::npos) << again.text();
    EXPECT_EQ(calc.iteration, 100);
}

TEST(RestartFile, AFileWithoutTheAddedSettingsStillLoads) {
    CopperModel model("Norm_type L1\n");
    save_at_iteration_100(model);
    model.calc->period_residual_sum = 2.5;
    model.calc->previous_period_residual_sum = 7.0;
    {
        CaptureStdout quiet;
        write_restart_file(*model.calc);
    }
    const std::string text = file_text("restart100");
    std::ostringstream canonical;
    write_parameter_file(*model.calc, canonical);

    // The 5 skips "\nEND\n". The older layout is the canonical parameter file plus everything up
    // to WEIGHTS.
    const std::string after_block = text.substr(text.find("\nEND\n") + 5);
    write_text("older", canonical.str() + after_block.substr(0, after_block.find("WEIGHTS\n")));

    const LoadRun run = load("older", &RunFlags::phantoms);
    ASSERT_EQ(run.code, 0) << run.output;
    // The canonical file leaves out Norm_type, so the default L2 comes back in place of L1.
    EXPECT_EQ(run.calc->parameters.strings[StringKey::Norm_type], "L2") << "what the older layout did not carry";
    for (int i = 0; i < 4; ++i) EXPECT_LT(largest_displacement_gap(model.state(i), run.calc->current_states[static_cast<std::size_t>(i)]), 1e-9);
    EXPECT_EQ(run.calc->current_states[0].weights[0], 1.0) << "the starting weight";
    EXPECT_FALSE(fs::exists("output.dat")) << "only a continued refinement reports";
    EXPECT_FALSE(fs::exists("EXAFS.dat"));

    // A file that kept no clusters keeps its period sums as they are.
    write_text("without_clusters", text.substr(0, text.find("CLUSTERS\n")));
    const LoadRun without_clusters = load("without_clusters", &RunFlags::phantoms);
    ASSERT_EQ(without_clusters.code, 0) << without_clusters.output;
    EXPECT_FALSE(without_clusters.calc->loaded_clusters);
    ASSERT_TRUE(without_clusters.calc->resumed_loop.has_value());
    EXPECT_TRUE(without_clusters.calc->resumed_loop->period_sums_kept);
    EXPECT_EQ(without_clusters.calc->resumed_loop->period_residual_sum, 2.5);
    EXPECT_EQ(without_clusters.calc->resumed_loop->previous_period_residual_sum, 7.0);
    // Files before the sums of the best residual held sums of the objective at the end of the loop's
    // line: they load, and their sums are left.
    write_text("objective_sums", with_objective_sums(text));
    const LoadRun objective_sums = load("objective_sums", &RunFlags::phantoms);
    ASSERT_EQ(objective_sums.code, 0) << objective_sums.output;
    ASSERT_TRUE(objective_sums.calc->resumed_loop.has_value());
    EXPECT_FALSE(objective_sums.calc->resumed_loop->period_sums_kept);
    EXPECT_EQ(objective_sums.calc->resumed_loop->step_length, model.calc->step_length);
    // A run resumed from it (stage 10 raised the iteration to 101) counts the iterations of the period
    // before the file, and the period before them, as if the best state had kept the residual it was
    // loaded with: its first checkpoint asks whether the best residual fell below that. Within the run's
    // first period there is no period before.
    const std::string every_30 =
        with_objective_sums(replaced_once(text, "time2                                  100", "time2                                  30"));
    write_text("objective_sums", every_30);
    for (const auto& [iteration, previous] : {std::pair{101, 30}, std::pair{21, 0}}) {
        const LoadRun resumed = load("objective_sums", &RunFlags::restart);
        ASSERT_EQ(resumed.code, -1) << resumed.output;
        Calculation& calc = *resumed.calc;
        calc.iteration = iteration;
        calc.best_state_index = 2;
        const double residual = calc.current_states[2].residual;
        double period = 0.0, before = 0.0;
        // At iteration 101, (101 - 1) % 30 = 10 iterations count in this period and 30 in the one
        // before. At iteration 21 there are 20 in this period and none before, so no_period_sum is
        // expected.
        for (int k = 0; k < (iteration - 1) % 30; ++k) period += residual;
        for (int k = 0; k < previous; ++k) before += residual;
        take_up_resumed_loop(calc);
        EXPECT_EQ(calc.period_residual_sum, period) << iteration;
        EXPECT_EQ(calc.previous_period_residual_sum, previous > 0 ? before : no_period_sum) << iteration;
        EXPECT_EQ(calc.step_length, model.calc->step_length) << "the rest is taken up";
    }

    // A run state of three values per spectrum, without the corrections, still loads.
    const std::size_t spectra_line = text.find('\n', text.find("PERIOD_RESIDUAL_SUMS ")) + 1;
    const std::size_t spectra_end = text.find('\n', spectra_line);
    std::istringstream values(text.substr(spectra_line, spectra_end - spectra_line));
    std::string three;
    for (int k = 0; k < 3; ++k) {
        std::string word;
        values >> word;
        three += word + ' ';
    }
    write_text("without_corrections", text.substr(0, spectra_line) + three + text.substr(spectra_end));
    const LoadRun before_corrections = load("without_corrections", &RunFlags::phantoms);
    EXPECT_EQ(before_corrections.code, 0) << before_corrections.output;

    write_text("without_run_state", text.substr(0, text.find("RUN_STATE\n")));
    const LoadRun earlier = load("without_run_state", &RunFlags::phantoms);
    ASSERT_EQ(earlier.code, 0) << earlier.output;
    // With no run state the loop has nothing to resume, but the atoms still load.
    EXPECT_FALSE(earlier.calc->resumed_loop.has_value()) << "the loop starts from its own values";
    EXPECT_LT(largest_displacement_gap(model.state(1), earlier.calc->current_states[1]), 1e-9);
}

TEST(RestartFile, TruncatedOrMismatchedFilesAreRefusedNamingTheFile) {
    CopperModel model("");
    save_at_iteration_100(model);
    const std::string good = file_text("restart100");
    const auto cut_at = [&good](const std::string& mark, std::ptrdiff_t offset = 0) {
        // The file up to the first occurrence of mark, moved by offset: offset 1 keeps the line
        // end before END, and offset 5 keeps "\nEND" and its line end.
        return good.substr(0, static_cast<std::size_t>(static_cast<std::ptrdiff_t>(good.find(mark)) + offset));
    };
    // The heading of the fourth state, index 3.
    const std::string last_atoms_line = "\n100 3 0\n";
    const std::string first_path_mark = "CLUSTERS\n1\n" + std::to_string(model.finder().paths.size()) + "\n";
    // The text up to WEIGHTS is the whole file in the layout that ends with the spectra.
    const std::string spectra = cut_at("WEIGHTS\n");  // the file as the layout without weights ends
    // Among these, "wrong heading" gives state 2 the heading of state 3. The value 1e-320 is a
    // subnormal normaliser, and the path-length block names two paths where three are counted.
    // Every case must end the run with code 4.
    const std::vector<std::pair<std::string, std::string>> broken = {
        {"cut before END", cut_at("\nEND\n", 1)},
        {"cut after END", cut_at("\nEND\n", 5)},
        {"cut after the residuals", cut_at("Average_delta:")},
        {"cut inside an atom line", cut_at("\n100 1 0\n", 30)},
        {"cut before the spectra", cut_at("SPECTRA")},
        {"cut inside the last spectrum", spectra.substr(0, spectra.size() - 40)},
        {"last spectrum missing", spectra.substr(0, spectra.rfind('\n', spectra.size() - 2) + 1)},
        {"wrong atom count", replaced_once(good, "\n32\n100 2 0\n", "\n31\n100 2 0\n")},
        {"wrong label", replaced_once(good, "100 1 0\nCu ", "100 1 0\nAg ")},
        {"wrong heading", replaced_once(good, "\n100 2 0\n", "\n100 3 0\n")},
        {"coordinate no number", with_word_after(good, "\n100 1 0\n", 2, "1.2.3")},
        {"coordinate not finite", with_word_after(good, "\n100 1 0\n", 3, "inf")},
        {"residual no number", with_word_after(good, "\nResiduals:", 1, "nan")},
        {"spectrum value no number", with_word_after(good, "\nSPECTRA\n", 7, "0,5")},
        {"negative iteration", with_word_after(good, "\nTotal_iterations:", 0, "-1")},
        {"normaliser that makes objectives overflow", with_word_after(good, "\nAverage_delta:", 0, "1e-320")},
        {"fewer states in the head", replaced_once(good, "Number_of_states                       4", "Number_of_states                       2")},
        {"more states in the head", replaced_once(good, "Number_of_states                       4", "Number_of_states                       6")},
        {"something after the spectra", replaced_once(good, "WEIGHTS\n", "0.5 0.5\nWEIGHTS\n")},
        {"something after the weights", good + "0.5 0.5\n"},
        {"a weight no number", with_word_after(good, "\nWEIGHTS\n", 0, "one")},
        {"the weights of a state missing", good.substr(0, good.rfind('\n', good.size() - 2) + 1)},
        {"path lengths of fewer paths than counted", good + "PATH_LENGTHS\n2\n1 2.5 \n"},
        {"clusters of another edge count", replaced_once(good, "CLUSTERS\n1\n", "CLUSTERS\n2\n")},
        {"a cluster line cut", cut_at("CLUSTERS\n") + cut_clusters_line(good)},
        {"a check flag neither 0 nor 1", with_word_after(good, first_path_mark, 0, "2")},
        {"a signal flag that the signal does not match", flag_without_signal(good)},
    };
    // Confirms that the heading of the fourth state exists, so the heading marks used above are in
    // the file.
    ASSERT_NE(good.find(last_atoms_line), std::string::npos);
    for (const auto& [what, text] : broken) {
        write_text("broken", text);
        const LoadRun run = load("broken", &RunFlags::phantoms);
        EXPECT_EQ(run.code, 4) << what << "\n" << run.output;
        const auto error = run.output.find("ERROR");
        ASSERT_NE(error, std::string::npos) << what;
        const std::string line = run.output.substr(error, run.output.find('\n', error) - error);
        // The first ERROR line must name the file that was read, here "broken".
        EXPECT_NE(line.find("broken"), std::string::npos) << what << ": " << line;
    }
    write_text("intact", good);
    // The unbroken text loads, so each refusal above comes from its change.
    EXPECT_EQ(load("intact", &RunFlags::phantoms).code, 0);
}

TEST(RestartFile, AWriteThatFailsEndsTheRunAndLeavesTheEarlierFileWhole) {
    CopperModel model("");
    save_at_iteration_100(model);
    const std::string earlier = file_text("restart100");
    model.calc->mean_energy_change = 0.5;
    // Removing this file, which the earlier save left, shows whether a failed write still goes on
    // to make it.
    fs::remove("partialEXAFS.dat");

    // A directory with the temporary file's name keeps it from being opened, and the error reports
    // it under the final name.
    fs::create_directory("restart100.tmp");  // the temporary file cannot be made
    {
        CaptureStdout capture;
        EXPECT_EQ(exit_code_of([&] { write_restart_file(*model.calc); }), 4);
        EXPECT_NE(capture.text().find("ERROR: FILE restart100 CANNOT BE WRITTEN! Is a directory\n"), std::string::npos)
            << capture.text();
    }
    // The earlier checkpoint is untouched byte for byte.
    EXPECT_EQ(file_text("restart100"), earlier);
    EXPECT_FALSE(fs::exists("partialEXAFS.dat")) << "a run without its checkpoint goes no further";

    fs::remove("restart100.tmp");
    {
        CaptureStdout quiet;
        // With the directory gone, the write succeeds and carries the new mean energy change of
        // 0.5.
        write_restart_file(*model.calc);
    }
    EXPECT_NE(file_text("restart100"), earlier);
    EXPECT_NE(file_text("restart100").find("Average_delta_E:                       0.5 \n"), std::string::npos);

    // The prefix gets the iteration appended, so the file would be missing/restart100, in a folder
    // that does not exist.
    model.calc->parameters.strings[StringKey::File_for_restart] = "missing/restart";
    CaptureStdout capture;
    EXPECT_EQ(exit_code_of([&] { write_restart_file(*model.calc); }), 4);
    EXPECT_NE(capture.text().find("ERROR: FILE missing/restart100 CANNOT BE WRITTEN! No such file or directory\n"),
              std::string::npos);
    // No temporary file is left behind.
    EXPECT_FALSE(fs::exists("missing/restart100.tmp"));
}

TEST(RestartFile, BestStateModeWritesTheBestStateAloneAndReportsNothing) {
    CopperModel model("");
    save_at_iteration_100(model);
    // The best state is the one of lowest residual; ties keep the earlier index.
    int best = 0;
    for (int i = 1; i < 4; ++i) {
        if (model.state(i).residual < model.state(best).residual) best = i;
    }

    const LoadRun run = load("restart100", &RunFlags::beststate);
    ASSERT_EQ(run.code, 0) << run.output;
    // The name is the source file's name, then "_beststate_" and the iteration.
    const std::string name = "restart100_beststate_100";
    ASSERT_TRUE(fs::exists(name));
    const std::string text = file_text(name);
    EXPECT_NE(text.find("Number_of_states                       1\n"), std::string::npos);
    EXPECT_NE(text.find("\n100 0 0\n"), std::string::npos);
    // Only one state block is written, under index 0, and neither the history nor the spectrum
    // files are made.
    EXPECT_EQ(text.find("\n100 1 0\n"), std::string::npos);
    EXPECT_FALSE(fs::exists("output.dat"));
    EXPECT_FALSE(fs::exists("EXAFS.dat"));

    const LoadRun again = load(name, &RunFlags::phantoms);
    ASSERT_EQ(again.code, 0) << again.output;
    ASSERT_EQ(again.calc->current_states.size(), 1u);
    const State& state = again.calc->current_states[0];
    EXPECT_LT(largest_displacement_gap(state, model.state(best)), 1e-9);
    // Loaded back, the single state holds the best state's atoms and, within 1e-5 relative, its
    // residual.
    EXPECT_NEAR(state.residual, model.state(best).residual, 1e-5 * model.state(best).residual);
}
