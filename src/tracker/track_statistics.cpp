/*
 * Accumulates where tracks start and end on a coarse image grid, weighted by how far each track
 * moved. addObservation records a track's first position by id, and endTrack must later be called
 * once with the same id to bin both ends. summarize drops ended tracks older than the recent
 * window and rebuilds the recent grids from those that remain. It returns copies of all four
 * grids.
 */
#include "tracker/track_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <vector>

namespace tracker {
namespace {

constexpr int kCellsAlongLongerSide = 15;
constexpr double kRecentSeconds = 15.0;

struct Start {
    double time;
    double x, y;
};

struct EndedTrack {
    double time;
    double length;
    int startColumn, startRow, endColumn, endRow;
};

class TrackStatisticsImplementation : public TrackStatistics {
public:
    TrackStatisticsImplementation(int width, int height) {
        int rows, columns;
        // The longer side always gets 15 cells and the other side gets a rounded count of cells of
        // the same size. For example, 640x480 gives cellWidth 42.67, rows = round(11.25) = 11 and
        // cellHeight 43.64.
        if (width >= height) {
            cellWidth = static_cast<double>(width) / kCellsAlongLongerSide;
            // A very flat image still gets one row.
            rows = std::max(1, static_cast<int>(std::round(height / cellWidth)));
            columns = kCellsAlongLongerSide;
            cellHeight = static_cast<double>(height) / rows;
        } else {
            cellHeight = static_cast<double>(height) / kCellsAlongLongerSide;
            columns = std::max(1, static_cast<int>(std::round(width / cellHeight)));
            rows = kCellsAlongLongerSide;
            cellWidth = static_cast<double>(width) / columns;
        }
        totalStarts.setZero(rows, columns);
        totalEnds.setZero(rows, columns);
        recentStarts.setZero(rows, columns);
        recentEnds.setZero(rows, columns);
    }

    void addObservation(double time, const Feature &track) override {
        // emplace leaves an existing entry unchanged, so a repeated id keeps its first start.
        starts.emplace(track.id, Start{time, track.point[0].x, track.point[0].y});
    }

    int endTrack(double time, const Feature &track) override {
        const auto it = starts.find(track.id);
        // The id must have been registered by addObservation; an unknown id throws, and a second
        // end of the same id also throws because its entry is erased below.
        if (it == starts.end()) throw std::out_of_range("invalid map<K, T> key");
        const Start &start = it->second;
        const double x1 = track.point[0].x, y1 = track.point[0].y;
        const double dx = x1 - start.x, dy = y1 - start.y;
        // The weight is the square root of the displacement. For example, a 16-pixel move adds 4
        // to each cell.
        const double length = std::sqrt(std::sqrt(dx * dx + dy * dy));
        EndedTrack ended{time, length, column(start.x), row(start.y), column(x1), row(y1)};
        totalStarts(ended.startRow, ended.startColumn) += length;
        totalEnds(ended.endRow, ended.endColumn) += length;
        endedTracks.push_back(ended);
        starts.erase(it);
        // Always returns 1.
        return 1;
    }

    std::unique_ptr<Summary> summarize(double time) override {
        size_t first = 0;
        while (first < endedTracks.size() && endedTracks[first].time <= time - kRecentSeconds) ++first;
        endedTracks.erase(endedTracks.begin(), endedTracks.begin() + static_cast<std::ptrdiff_t>(first));
        recentStarts.setZero();
        recentEnds.setZero();
        for (const EndedTrack &e : endedTracks) {
            recentStarts(e.startRow, e.startColumn) += e.length;
            recentEnds(e.endRow, e.endColumn) += e.length;
        }
        auto summary = std::make_unique<Summary>();
        summary->cellWidth = cellWidth;
        summary->cellHeight = cellHeight;
        summary->totalStarts = totalStarts;
        summary->totalEnds = totalEnds;
        summary->recentStarts = recentStarts;
        summary->recentEnds = recentEnds;
        return summary;
    }

private:
    // Tracks may end outside the image (flowed out): such points count in the nearest cell.
    int column(double x) const {
        // Truncation toward zero maps small negative coordinates to 0, and the clamp handles the
        // rest.
        const int c = static_cast<int>(x / cellWidth);
        return std::clamp(c, 0, static_cast<int>(totalStarts.cols()) - 1);
    }
    int row(double y) const {
        const int r = static_cast<int>(y / cellHeight);
        return std::clamp(r, 0, static_cast<int>(totalStarts.rows()) - 1);
    }

    double cellWidth = 0;
    double cellHeight = 0;
    std::map<int, Start> starts;
    std::vector<EndedTrack> endedTracks;
    Eigen::MatrixXd totalStarts, totalEnds, recentStarts, recentEnds;
};

} // namespace

TrackStatistics::~TrackStatistics() = default;

std::unique_ptr<TrackStatistics> TrackStatistics::build(int width, int height) {
    // A non-positive size would give zero or infinite cell sizes, so it is rejected before the
    // grid is built.
    if (width <= 0 || height <= 0) throw std::invalid_argument("track statistics need a positive image size");
    return std::make_unique<TrackStatisticsImplementation>(width, height);
}

} // namespace tracker
