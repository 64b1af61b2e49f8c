// Path search on a 4x4x4 fcc copper supercell (256 atoms, every one an absorber), paths of up to four
// legs within 6 angstrom: the size of a typical refinement model.
#include "control/calculation.hpp"
#include "structure/geometry.hpp"
#include "theory/paths/pathfinder.hpp"
#include "spectra/spectrum_context.hpp"
#include "structure/structure.hpp"
#include "theory/feff/absorber_edge.hpp"
#include "optimisation/population/state.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

namespace {

// Builds a calculation on default parameters whose structure is a cubic cell 3.61 on a side with
// four Cu positions, repeated 4x4x4 by build_geometry; the caller owns the returned record.
std::unique_ptr<Calculation> copper_supercell() {
    auto calc = std::make_unique<Calculation>();
    set_parameter_defaults(*calc);
    // The p1 file goes to a fixed folder under the temporary folder, made if absent and kept
    // afterwards; its full path is passed on, so the current folder never changes.
    const auto folder = std::filesystem::temp_directory_path() / "talq-bench";
    std::filesystem::create_directories(folder);
    const auto p1 = folder / "cu.p1";
    std::ofstream(p1) << "Cu\n1.0\n3.61 0 0\n0 3.61 0\n0 0 3.61\nCu\n4\nDirect\n"
                         "0 0 0 Cu\n0.5 0.5 0 Cu\n0.5 0 0.5 Cu\n0 0.5 0.5 Cu\n";
    calc->structure_parameters[0].strings[StructureStringKey::File_with_structure] = p1.string();
    calc->structure_parameters[0].strings[StructureStringKey::Supercell] = "4x4x4";
    calc->spectrum_parameters[0].strings[SpectrumStringKey::Edge] = "Cu";
    std::ostringstream quiet;
    // Geometry building prints to std::cout; its buffer is swapped for a discarded stream and
    // restored right after.
    auto* previous = std::cout.rdbuf(quiet.rdbuf());
    build_geometry(*calc, "");
    std::cout.rdbuf(previous);
    return calc;
}

void BM_PathfinderCopper4x4x4(benchmark::State& state) {
    const auto calc = copper_supercell();
    const Structure& s = calc->structures[0];
    std::ostringstream quiet;
    auto* previous = std::cout.rdbuf(quiet.rdbuf());
    for (auto _ : state) {
        // A new Pathfinder per iteration, so each timed search starts empty.
        Pathfinder finder;
        const int paths = setup_and_run_pathfinder(finder, "Cu", 4, 6.0, 0.5, s.atom_count, s.working_count,
                                                   s.working_atoms, s.working_source, 8, -1, {}, false);
        benchmark::DoNotOptimize(paths);
        state.counters["nodes"] = static_cast<double>(finder.nodes.size());
        state.counters["paths"] = paths;
    }
    std::cout.rdbuf(previous);
}
// Iterations(1) runs the search once, so the time and the node and path counters come from that
// one search.
BENCHMARK(BM_PathfinderCopper4x4x4)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
