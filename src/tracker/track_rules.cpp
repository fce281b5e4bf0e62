/*
 * Applies the per-step track rules as free functions over Feature lists. The rules set spacing
 * from the previous track count, mark observations outside the usable area or inside masks, prune
 * crowded pairs and surplus mono tracks, then compact the list and append new detections within a
 * budget. The order of status marking, then compaction, matters: only pruneTracks removes records,
 * and it reports non-pruned removals to TrackStatistics, which addNewTracks fed when each track
 * began.
 */
#include "tracker/track_rules.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <Eigen/Core>

#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "tracker/track_statistics.hpp"

namespace tracker {
namespace {

constexpr double kMinSpacingExponent = -5;
constexpr double kMaxSpacingExponent = 5;
constexpr double kSpacingBase = 1.3;

int goodObservations(const Feature &f) { return Feature::isGood(f.status[0]) + Feature::isGood(f.status[1]); }

bool isMono(const Feature &f) { return Feature::isGood(f.status[0]) && !Feature::isGood(f.status[1]); }

void setBoth(Feature &f, int status) { f.status[0] = f.status[1] = status; }

} // namespace

double nextSpacingExponent(double exponent, size_t tracks, int maxTracks) {
    // The signed cast keeps the comparison from being done in unsigned arithmetic against
    // maxTracks. For example, exponent 0 with 100 of 200 tracks becomes -1, and with 200 tracks
    // becomes 0.5.
    exponent += static_cast<std::int64_t>(tracks) < maxTracks ? -1.0 : 0.5;
    return std::clamp(exponent, kMinSpacingExponent, kMaxSpacingExponent);
}

int minFeatureDistance(double exponent, int width, int height, double fraction) {
    // For example, exponent 2 on a 640x480 image with fraction 0.05 gives 1.69 * 480 * 0.05 =
    // 40.56, rounded to 41. Exponent -5 gives about 6.46, rounded to 6.
    const double d = std::pow(kSpacingBase, exponent) * std::min(width, height) * fraction;
    return std::max(2, static_cast<int>(std::round(d)));
}

void rejectOutsideImage(const std::vector<Frame *> &frames, std::vector<Feature> &records,
    const odometry::Parameters::TrackerGroup &settings) {
    const double f = settings.usableImageFraction;
    // With pixel validation off and the whole image usable, no observation can be rejected, so the
    // loop is skipped.
    if (!settings.validateTrackPixels && f >= 1.0) return;
    for (Feature &record : records) {
        for (int c = 0; c < 2; ++c) {
            // Frame index -1 marks a missing observation; observations whose status is already not
            // good are left alone.
            if (record.frameIndex[c] == -1 || !Feature::isGood(record.status[c])) continue;
            const size_t index = static_cast<size_t>(record.frameIndex[c]);
            if (index >= frames.size()) throw std::out_of_range("invalid vector subscript");
            const Frame &frame = *frames[index];
            const double x = record.point[c].x, y = record.point[c].y;
            if (settings.validateTrackPixels) {
                Eigen::Vector3d ray;
                if (!frame.camera || !frame.camera->pixelToRay(Eigen::Vector2d(x, y), ray)) {
                    // Both statuses are set at once, so the break skips checking the other
                    // observation of a rejected record.
                    setBoth(record, Feature::INVALID_AREA);
                    break;
                }
            }
            if (f < 1.0) {
                const double w = frame.getWidth(), h = frame.getHeight();
                // The border is split evenly between both sides. For example, f = 0.8 and w = 640
                // give bx = 64, so x must lie in [64, 576).
                const double bx = (1 - f) * w * 0.5, by = (1 - f) * h * 0.5;
                // Written as a negated conjunction, so a NaN coordinate also counts as outside.
                if (!(bx <= x && x < w - bx && by <= y && y < h - by)) {
                    setBoth(record, Feature::INVALID_AREA);
                    break;
                }
            }
        }
    }
}

std::vector<MaskRectangle> maskRectanglesInPixels(const std::vector<double> &values, int width, int height) {
    std::vector<MaskRectangle> rectangles;
    // Stepping by four and requiring i + 4 <= size ignores one to three trailing values.
    for (size_t i = 0; i + 4 <= values.size(); i += 4) {
        // Casting truncates toward zero. For example, fractions (0.1, 0.2, 0.5, 0.6) on 640x480
        // give (64, 96, 320, 288).
        rectangles.push_back({static_cast<int>(width * values[i]), static_cast<int>(height * values[i + 1]),
            static_cast<int>(width * values[i + 2]), static_cast<int>(height * values[i + 3])});
    }
    return rectangles;
}

void rejectMasked(const std::vector<MaskRectangle> &rectangles, std::vector<Feature> &records) {
    for (const MaskRectangle &r : rectangles) {
        for (Feature &record : records) {
            for (int c = 0; c < 2; ++c) {
                // Only observations in frame index 0 are tested, and either observation of a
                // record can mask the whole record.
                if (record.frameIndex[c] != 0) continue;
                const int px = static_cast<int>(record.point[c].x);
                const int py = static_cast<int>(record.point[c].y);
                if (r[0] <= px && px <= r[2] && r[1] <= py && py <= r[3]) setBoth(record, Feature::MASKED);
            }
        }
    }
}

void pruneTracks(std::vector<Feature> &records, double time, bool preTracked, int minDistance,
    TrackStatistics *statistics, std::size_t trackedFrames, const odometry::Parameters::TrackerGroup &settings,
    PruneWork &work) {
    if (!preTracked) {
        // The threshold is a squared distance of d²/16, i.e. a quarter of the spacing. minDistance
        // 20 gives 25 squared pixels (5 px), while minDistance 4 gives 1, raised to 2.
        const double threshold = std::max(2.0, (minDistance * minDistance) * 0.0625);
        work.pairs.clear();
        for (size_t i = 0; i < records.size(); ++i) {
            const Feature &a = records[i];
            if (!Feature::isGood(a.status[0])) continue;
            for (size_t j = i + 1; j < records.size(); ++j) {
                const Feature &b = records[j];
                if (!Feature::isGood(b.status[0]) || a.frameIndex[0] != b.frameIndex[0]) continue;
                // Second observations must be comparable: the pair is kept when either lacks a
                // second frame or both use the same one.
                if (!(a.frameIndex[1] < 0 || b.frameIndex[1] < 0 || a.frameIndex[1] == b.frameIndex[1])) continue;
                const float dx = a.point[0].x - b.point[0].x;
                const float dy = a.point[0].y - b.point[0].y;
                const double key = static_cast<double>(dx) * dx + static_cast<double>(dy) * dy;
                if (key <= threshold) work.pairs.push_back({key, i, j});
            }
        }
        // Pairs beyond the threshold are never walked, so they need not be collected. Equal
        // distances keep their collection order, (i, j) ascending: a plain sort on the full key
        // orders them as a stable sort would, without its temporary buffer.
        std::sort(work.pairs.begin(), work.pairs.end(),
            [](const PruneWork::ClosePair &x, const PruneWork::ClosePair &y) {
                if (x.squaredDistance != y.squaredDistance) return x.squaredDistance < y.squaredDistance;
                return x.i != y.i ? x.i < y.i : x.j < y.j;
            });
        // Walking closest pairs first, a track that has lost once is skipped in later pairs, so
        // each surviving track is compared only against other survivors.
        for (const PruneWork::ClosePair &pair : work.pairs) {
            Feature &a = records[pair.i];
            Feature &b = records[pair.j];
            if (a.status[0] == Feature::PRUNED || b.status[0] == Feature::PRUNED) continue;
            const int goodA = goodObservations(a), goodB = goodObservations(b);
            // With equal good counts and equal ages, the ternary picks b, the record later in the
            // list.
            Feature &loser = goodA != goodB ? (goodA < goodB ? a : b) : a.age < b.age ? a : b;
            loser.status[0] = Feature::PRUNED;
            // An unset second status stays unset, so a mono track does not gain a second
            // observation state.
            if (loser.status[1] != Feature::UNSET) loser.status[1] = Feature::PRUNED;
        }
    }

    if (settings.allowMonoTracks && trackedFrames >= 2) {
        work.monoTracks.clear();
        for (size_t i = 0; i < records.size(); ++i) {
            if (isMono(records[i])) work.monoTracks.emplace_back(records[i].age, i);
        }
        // (age, index): equal ages stay in index order, as a stable sort would keep them.
        std::sort(work.monoTracks.begin(), work.monoTracks.end());
        // The share of the track budget, taken as a count: a negative share keeps no mono track,
        // one at or above the count keeps them all.
        const float share = static_cast<float>(settings.maxTracks) * settings.monoTrackFraction;
        const size_t count = work.monoTracks.size();
        // For example, maxTracks 200 and fraction 0.25 give a share of 50. With 70 mono tracks,
        // limit is 50 and the 20 youngest, at the front of the sorted list, are pruned.
        const size_t limit =
            share > 0.0f ? static_cast<size_t>(std::min(static_cast<double>(share), static_cast<double>(count))) : 0;
        // limit never exceeds count, so count - limit cannot wrap around.
        for (size_t k = 0; k < count - limit; ++k) setBoth(records[work.monoTracks[k].second], Feature::PRUNED);
    }

    size_t kept = 0;
    // This is an in-place stable compaction: survivors move forward in order and the tail is cut
    // by the resize below.
    for (size_t i = 0; i < records.size(); ++i) {
        const Feature &record = records[i];
        if (Feature::isGood(record.status[0])) {
            if (kept != i) records[kept] = record;
            ++kept;
        } else if (statistics && record.status[0] != Feature::PRUNED) {
            // Only status 0 decides survival. Records removed for other reasons, such as masked,
            // invalid area or outliers, are reported as ended, while pruned ones are not.
            statistics->endTrack(time, record);
        }
    }
    records.resize(kept);
}

int addNewTracks(const std::vector<Feature> &detections, int budget, bool twoPasses, std::int32_t frameNumber,
    double time, TrackStatistics *statistics, std::int32_t &nextId, std::vector<Feature> &tracks) {
    int added = 0;
    const int passes = twoPasses ? 2 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        for (const Feature &detection : detections) {
            // The budget is checked before each detection, so at most `budget` tracks are added; a
            // budget of zero or less adds none.
            if (added >= budget) return added;
            if (!Feature::isGood(detection.status[0])) continue;
            // Pass 0 takes only detections with a good second observation and pass 1 only those
            // without one.
            if (twoPasses && Feature::isGood(detection.status[1]) != (pass == 0)) continue;
            Feature &track = tracks.emplace_back(detection);
            track.id = nextId++;
            track.frameNumber = frameNumber;
            if (statistics) statistics->addObservation(time, track);
            ++added;
        }
    }
    return added;
}

} // namespace tracker
