#ifndef MURVEX_TRACKER_TRACK_STATISTICS_HPP
#define MURVEX_TRACKER_TRACK_STATISTICS_HPP

#include <memory>

#include <Eigen/Core>

#include "tracker/feature.hpp"

namespace tracker {

// Where feature tracks begin and end and how far they travel, as heat maps over a grid with 15
// cells along the longer image side: totals since creation and sums over the last 15 seconds.
// Each ended track adds its length, the square root of the pixel distance from its first to
// its last observation-0 point, to its start and its end cell. Points outside the image count
// in the nearest cell. Used by the tracker's thread only.
class TrackStatistics {
public:
    // Owned by the caller; never changed after it is handed out.
    struct Summary {
        double cellWidth = 0;
        double cellHeight = 0;
        Eigen::MatrixXd totalStarts; // rows x columns
        Eigen::MatrixXd totalEnds;
        Eigen::MatrixXd recentStarts;
        Eigen::MatrixXd recentEnds;
    };

    virtual ~TrackStatistics();

    // Records the track's start (time in seconds) unless its id is already known.
    virtual void addObservation(double time, const Feature &track) = 0;
    // Adds the ended track to the maps and forgets its start; returns the entries removed (1).
    // Throws std::out_of_range "invalid map<K, T> key" for an id never added.
    virtual int endTrack(double time, const Feature &track) = 0;
    // The maps, with the recent ones over the tracks ended later than time - 15 s.
    virtual std::unique_ptr<Summary> summarize(double time) = 0;

    // Throws std::invalid_argument unless both sides are positive.
    static std::unique_ptr<TrackStatistics> build(int width, int height);
};

} // namespace tracker

#endif
