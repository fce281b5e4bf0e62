// Iso-surface extraction of a sphere (radius 0.6 in a root cube of side 2, every cell near the
// surface refined to the depth given) and OBJ writing of the resulting mesh. "peakMB" is the
// largest heap growth during one extraction, counted by this program's operator new.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string>
#include <unistd.h>

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>

#include "reconstruction/iso_octree.hpp"
#include "reconstruction/mesh.hpp"
#include "support/sdf_fields.hpp"

namespace {

// heapBytes is the running total of usable bytes held by live allocations made through this
// program's operator new; heapPeak is the highest total seen since it was last reset.
std::atomic<long long> heapBytes{0};
std::atomic<long long> heapPeak{0};

// Throwing on null keeps the throwing contract of operator new. malloc_usable_size can exceed the
// requested size, so the counts are in usable bytes.
void noteAllocation(void *p) {
    if (p == nullptr) throw std::bad_alloc();
    const long long now = heapBytes += static_cast<long long>(malloc_usable_size(p));
    long long peak = heapPeak.load();
    // Raises the peak only while the new total is larger; a failed compare_exchange_weak reloads
    // peak, so the loop ends once a value at least as large is stored.
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
    }
}

} // namespace

void *operator new(std::size_t size) {
    void *p = std::malloc(size);
    noteAllocation(p);
    return p;
}

namespace {

void release(void *p) {
    // Subtracts the same usable size that was added at allocation, so the total stays balanced;
    // null is skipped.
    if (p != nullptr) heapBytes -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}

} // namespace

void operator delete(void *p) noexcept { release(p); }

// The sized form ignores the size and takes the same path, so sized frees are counted too.
void operator delete(void *p, std::size_t) noexcept { release(p); }

namespace {

// Root cube centred at the origin with side 2, refined to the given depth, holding a sphere of
// radius 0.6 centred slightly off the origin.
testsupport::AnalyticSdf sphereField(int depth) {
    return testsupport::AnalyticSdf({{0.0f, 0.0f, 0.0f}, 2.0f, depth},
        testsupport::sphereDistance(Eigen::Vector3d(0.03, -0.02, 0.01), 0.6), depth);
}

void BM_IsoSurfaceSphere(benchmark::State &state) {
    const int depth = static_cast<int>(state.range(0));
    std::size_t triangles = 0;
    long long peak = 0;
    for (auto _ : state) {
        auto field = sphereField(depth);
        isoOctree::IsoSurface surface;
        const long long before = heapBytes.load();
        // The field is built before the baseline is read, so only growth during the extraction
        // itself is measured.
        heapPeak = before;
        isoOctree::Octree<float>::extractIsoSurface(field, surface);
        // Keeps the largest growth seen over all iterations.
        peak = std::max(peak, heapPeak.load() - before);
        triangles = surface.triangles.size();
        benchmark::DoNotOptimize(surface);
    }
    state.counters["triangles"] = static_cast<double>(triangles);
    // kIsRate divides by elapsed time, so the total triangle count over all iterations becomes
    // triangles per second.
    state.counters["trianglesPerSecond"] =
        benchmark::Counter(static_cast<double>(triangles) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peakMB"] = static_cast<double>(peak) / 1e6;
}

// The depth-7 sphere as a reconstruction mesh: one normal and one texture coordinate per face
// corner set, so every face line carries all three indices.
reconstruction::Mesh sphereMesh() {
    auto field = sphereField(7);
    isoOctree::IsoSurface surface;
    isoOctree::Octree<float>::extractIsoSurface(field, surface);
    reconstruction::Mesh mesh;
    for (const auto &v : surface.vertices) {
        mesh.vertices.emplace_back(v[0], v[1], v[2]);
        // Texture coordinates follow x and y: a vertex at x = 0.6 gets u = 0.74.
        mesh.texCoords.emplace_back(0.5f + 0.4f * v[0], 0.5f + 0.4f * v[1]);
    }
    for (const auto &t : surface.triangles) {
        const std::array<std::uint32_t, 3> corners = {static_cast<std::uint32_t>(t[0]),
            static_cast<std::uint32_t>(t[1]), static_cast<std::uint32_t>(t[2])};
        // n is the index the normal about to be pushed will have; each face gets one normal from
        // the cross product of two edges, so its sign follows the corner winding.
        const auto n = static_cast<std::uint32_t>(mesh.normals.size());
        mesh.normals.push_back((mesh.vertices[corners[1]] - mesh.vertices[corners[0]])
                                   .cross(mesh.vertices[corners[2]] - mesh.vertices[corners[0]])
                                   .normalized());
        mesh.faces.push_back(corners);
        // There is one texture coordinate per vertex, so a face's texture indices equal its vertex
        // indices.
        mesh.faceTexCoords.push_back(corners);
        mesh.faceNormals.push_back({n, n, n});
    }
    return mesh;
}

void BM_WriteObj(benchmark::State &state) {
    const reconstruction::Mesh mesh = sphereMesh();
    // The process id in the file name keeps concurrent runs from writing the same file.
    const std::string path = "/tmp/murvex_iso_surface_bench_" + std::to_string(::getpid()) + ".obj";
    long long bytes = 0;
    for (auto _ : state) {
        if (!mesh.writeObj(path)) state.SkipWithError("writing failed");
        // Measuring the file size is paused, so only writeObj is timed.
        state.PauseTiming();
        FILE *f = std::fopen(path.c_str(), "rb");
        std::fseek(f, 0, SEEK_END);
        bytes = std::ftell(f);
        std::fclose(f);
        state.ResumeTiming();
    }
    std::remove(path.c_str());
    // The last file size times the iteration count gives a bytes-per-second figure.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["faces"] = static_cast<double>(mesh.faces.size());
}

} // namespace

BENCHMARK(BM_IsoSurfaceSphere)->Arg(7)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteObj)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
