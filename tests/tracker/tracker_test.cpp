// The optical-flow tracker step on whole sequences: a rendered stereo recording with ground
// truth, the real stereo sequence, and small frame sets for the step's own bookkeeping.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <Eigen/Core>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include "api/frame_visualization.hpp"
#include "cameras/camera.hpp"
#include "odometry/debug_api.hpp"
#include "support/euroc_micro.hpp"
#include "support/legacy_frame_sets.hpp"
#include "support/track_accuracy.hpp"
#include "tracker/tracker.hpp"

namespace {

using test_support::LegacyFrameSets;
using test_support::Recording;
using tracker::Feature;

// The tracker control's prediction with known camera poses: each point is lifted to 3 m along
// its ray in the source camera and projected into the target camera.
tracker::PredictPoints posePrediction(const Recording &recording, const size_t &frameSet) {
    // Both captures are references: the callback reads the caller's counter at each call, so it
    // follows the loop it was made for, and that recording and that counter must outlive the
    // returned function.
    return [&recording, &frameSet](const std::vector<Feature::Point> &points, const std::vector<int> &,
               const tracker::Frame *source, const tracker::Frame *target, int sourceIsPrevious,
               int targetIsPrevious, std::vector<Feature::Point> &out) {
        // A flag of 1 steps back one frame set. For example, at frame set 5 with the source
        // previous and the target current, s = 4 and t = 5, so the pair is one step apart in time;
        // with both flags 0 it is the same instant between two cameras.
        const size_t s = frameSet - static_cast<size_t>(sourceIsPrevious);
        const size_t t = frameSet - static_cast<size_t>(targetIsPrevious);
        const auto sourceCamera = static_cast<size_t>(source->getCameraIndex());
        const auto targetCamera = static_cast<size_t>(target->getCameraIndex());
        // The product is world-to-target after source-to-world, so it maps points from source
        // camera coordinates straight into target camera coordinates.
        const Eigen::Matrix4d sourceToTarget =
            recording.cameraToWorld(t, targetCamera).inverse() * recording.cameraToWorld(s, sourceCamera);
        // Each input point is pushed before any projection is tried, so out stays index-aligned
        // with points. A point whose ray or pixel cannot be computed keeps its input position.
        out.clear();
        for (const Feature::Point &p : points) {
            Eigen::Vector3d ray;
            Eigen::Vector2d pixel;
            out.push_back(p);
            if (!source->camera->pixelToRay(Eigen::Vector2d(p.x, p.y), ray)) continue;
            // The fixed depth makes the prediction exact only for points near that distance. For
            // nearer or farther points the error grows with the baseline between the two poses.
            const Eigen::Vector3d moved = (sourceToTarget * (3.0 * ray).homogeneous()).head<3>();
            if (target->camera->rayToPixel(moved, pixel)) {
                out.back() = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
            }
        }
    };
}

// Index k of outputs holds the tracks that the process call for frame set k returned.
struct Outputs {
    std::vector<std::vector<Feature>> outputs; // one per frame set
};

// The tracker is built anew on each call, so two calls with the same parameters are independent
// runs; the repeat checks below rely on this. With stereo false no right image is passed, so the
// frame sets are mono.
Outputs trackRecording(const Recording &recording, const odometry::Parameters &parameters, bool predict, bool stereo = true) {
    LegacyFrameSets frameSets(recording.rig, parameters);
    auto tracker = tracker::Tracker::build(parameters);
    size_t k = 0;
    const tracker::PredictPoints prediction = posePrediction(recording, k);
    Outputs run;
    tracker::TrackerOutput output;
    // k is not redeclared here: the prediction made above reads this very variable, so it always
    // sees the frame set being processed.
    for (; k < recording.left.size(); ++k) {
        tracker::TrackerInput input;
        input.frameSet = frameSets.make(recording.left[k], stereo ? &recording.right[k] : nullptr,
            recording.times[k], static_cast<int>(k));
        input.overlaps = &frameSets.overlaps;
        input.predictPoints = predict ? &prediction : nullptr;
        // Cleared so that the stored list holds only what this process call put in.
        output.tracks.clear();
        tracker->process(input, output);
        run.outputs.push_back(output.tracks);
    }
    return run;
}

// Ids start at 1 and grow with every new track; an id that left the output never returns; a
// continued track ages by one (up to camPoseCount).
void expectTrackBookkeeping(const Outputs &run, std::uint64_t maxAge) {
    ASSERT_GE(run.outputs.size(), 3u);
    // No tracks are reported for the first two frame sets. They first appear at frame set 2, all
    // aged 1, and the smallest of their ids is 1.
    EXPECT_TRUE(run.outputs[0].empty());
    EXPECT_TRUE(run.outputs[1].empty());
    ASSERT_FALSE(run.outputs[2].empty());
    int smallest = run.outputs[2][0].id;
    for (const Feature &f : run.outputs[2]) {
        smallest = std::min(smallest, f.id);
        EXPECT_EQ(f.age, 1u);
        EXPECT_EQ(f.frameNumber, 2);
    }
    EXPECT_EQ(smallest, 1);
    std::set<int> gone;
    std::map<int, std::uint64_t> ages;
    int largest = 0;
    // ages holds id to age for the previous step, gone collects ids that have dropped out, and
    // largestBefore is the largest id seen before this step, so any id not seen before must exceed
    // it.
    for (size_t k = 2; k < run.outputs.size(); ++k) {
        std::map<int, std::uint64_t> now;
        const int largestBefore = largest;
        for (const Feature &f : run.outputs[k]) {
            EXPECT_EQ(gone.count(f.id), 0u) << "id " << f.id << " reused";
            EXPECT_EQ(f.frameNumber, static_cast<int>(k));
            EXPECT_TRUE(Feature::isGood(f.status[0]));
            const auto before = ages.find(f.id);
            if (before != ages.end()) {
                // With maxAge 20, a track of age 19 becomes 20 and a track of age 20 stays 20.
                EXPECT_EQ(f.age, std::min(before->second + 1, maxAge));
            } else {
                EXPECT_GT(f.id, largestBefore) << "a new track has a new id";
                EXPECT_EQ(f.age, 1u);
            }
            largest = std::max(largest, f.id);
            now[f.id] = f.age;
        }
        // An id present in the previous step but absent now is recorded as gone; a later
        // appearance of that id fails the reuse check above.
        for (const auto &entry : ages) {
            if (!now.count(entry.first)) gone.insert(entry.first);
        }
        ages = now;
    }
}

class RenderedStereo : public testing::Test {
protected:
    // The recording is read once per suite and shared read-only by every test of this fixture.
    static void SetUpTestSuite() { recording = new Recording(test_support::readRecording(TRACKER_SIM_DIR)); }
    static void TearDownTestSuite() {
        delete recording;
        recording = nullptr;
    }
    static Recording *recording;
};
Recording *RenderedStereo::recording = nullptr;

TEST_F(RenderedStereo, TracksFollowTheTrueMotionAndRunsRepeat) {
    const odometry::Parameters parameters;
    for (const bool predict : {true, false}) {
        SCOPED_TRACE(predict ? "pose prediction" : "no prediction");
        const Outputs run = trackRecording(*recording, parameters, predict);
        expectTrackBookkeeping(run, 20);
        const std::vector<double> errors = test_support::temporalEpipolarErrors(*recording, run.outputs);
        // A pair counts as good below 1 px, and at least 95 % of all kept pairs must be good.
        const auto good = std::count_if(errors.begin(), errors.end(), [](double e) { return e < 1.0; });
        ASSERT_GT(errors.size(), 1000u);
        std::printf("rendered stereo (%s): %zu kept pairs, %ld within 1 px, %zu live tracks at the end\n",
            predict ? "pose prediction" : "no prediction", errors.size(), static_cast<long>(good),
            run.outputs.back().size());
        EXPECT_GE(static_cast<double>(good), 0.95 * static_cast<double>(errors.size()))
            << good << " of " << errors.size();
        // Tracks persist: at the end many have lived since the first frame sets.
        const auto &last = run.outputs.back();
        // Age is capped at 20, so this counts tracks continued for at least 19 steps.
        const auto old = std::count_if(last.begin(), last.end(), [](const Feature &f) { return f.age >= 20; });
        EXPECT_GE(old, 50) << "of " << last.size();
        EXPECT_GE(last.size(), 120u);
        // Stereo here means the second observation lies in camera 1 with a good status; at least
        // half of the final tracks must be stereo.
        const auto stereo = std::count_if(
            last.begin(), last.end(), [](const Feature &f) { return f.frameIndex[1] == 1 && Feature::isGood(f.status[1]); });
        EXPECT_GE(stereo, static_cast<long>(last.size() / 2));

        // A second run must reproduce the first exactly: the same sizes, ids and statuses, and
        // both points compared as floats with ==, not within a tolerance.
        const Outputs again = trackRecording(*recording, parameters, predict);
        ASSERT_EQ(again.outputs.size(), run.outputs.size());
        for (size_t k = 0; k < run.outputs.size(); ++k) {
            ASSERT_EQ(again.outputs[k].size(), run.outputs[k].size()) << k;
            for (size_t i = 0; i < run.outputs[k].size(); ++i) {
                const Feature &a = run.outputs[k][i], &b = again.outputs[k][i];
                EXPECT_TRUE(a.id == b.id && a.status[0] == b.status[0] && a.status[1] == b.status[1] &&
                            a.point[0].x == b.point[0].x && a.point[0].y == b.point[0].y &&
                            a.point[1].x == b.point[1].x && a.point[1].y == b.point[1].y)
                    << k << " " << i;
            }
        }
    }
}

TEST_F(RenderedStereo, MonoRecordsKeepTheirSecondObservationUnset) {
    odometry::Parameters parameters;
    // Passing false for stereo gives frame sets without a right image, so no second observation
    // can ever be filled.
    const Outputs run = trackRecording(*recording, parameters, true, false);
    expectTrackBookkeeping(run, 20);
    for (const auto &output : run.outputs) {
        for (const Feature &f : output) {
            EXPECT_EQ(f.frameIndex[1], -1);
            EXPECT_EQ(f.status[1], Feature::UNSET);
        }
    }
    EXPECT_GE(run.outputs.back().size(), 100u);
}

// The stereo rules for mono tracks, over a whole recording.
TEST_F(RenderedStereo, MonoAndStereoTrackRules) {
    struct Case {
        const char *name;
        bool allowMono, upgrade, overTime;
    };
    for (const Case c : {Case{"defaults", true, false, false}, Case{"no mono tracks", false, false, false},
             Case{"upgrade", true, true, false}, Case{"secondary over time", true, false, true}}) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.tracker.allowMonoTracks = c.allowMono;
        // Stereo observations and mono-track upgrades are switched on and off together, so only
        // the upgrade case may produce NEW_STEREO records.
        parameters.tracker.useStereoObservations = parameters.tracker.upgradeMonoTracks = c.upgrade;
        parameters.tracker.trackSecondaryOverTime = c.overTime;
        const Outputs run = trackRecording(*recording, parameters, true);
        expectTrackBookkeeping(run, 20);
        int mono = 0, upgraded = 0, stereo = 0;
        for (const auto &output : run.outputs) {
            for (const Feature &f : output) {
                const bool matched = Feature::isGood(f.status[1]);
                mono += !matched;
                stereo += matched;
                upgraded += f.status[1] == Feature::NEW_STEREO;
                if (matched) {
                    EXPECT_EQ(f.frameIndex[1], 1);
                }
                // A record upgraded to stereo carries NEW_STEREO in both observations.
                if (f.status[1] == Feature::NEW_STEREO) {
                    EXPECT_EQ(f.status[0], Feature::NEW_STEREO);
                }
            }
        }
        EXPECT_GT(stereo, 2000);
        if (c.allowMono) {
            EXPECT_GT(mono, 0);
        } else {
            EXPECT_EQ(mono, 0);
        }
        // Upgraded records must appear exactly when upgrading is enabled: any in the other cases
        // fails, as does none in the upgrade case.
        EXPECT_EQ(upgraded > 0, c.upgrade) << upgraded;
    }
}

class Recorder : public odometry::DebugAPI {
public:
    // Each published list is stored whole and in order, so the test can count the lists added per
    // step and inspect the latest.
    void publishTrackerFeatures(const std::vector<Feature> &features) override { lists.push_back(features); }
    std::vector<std::vector<Feature>> lists;
};

// Removal, debug lists, the visualisation record and the statistics of single steps.
TEST_F(RenderedStereo, RemovalDebugAndVisualisation) {
    odometry::Parameters parameters;
    parameters.tracker.trackStatistics = true;
    parameters.tracker.trackerDebugOutput = true;
    parameters.tracker.flowVisualization = 1;
    LegacyFrameSets frameSets(recording->rig, parameters);
    auto tracker = tracker::Tracker::build(parameters);
    Recorder debug;
    tracker->connectDebugAPI(&debug);
    size_t k = 0;
    // As in trackRecording, k must be declared before the loop because the prediction reads it by
    // reference.
    const tracker::PredictPoints prediction = posePrediction(*recording, k);
    tracker::TrackerOutput output;
    std::vector<Feature> previousOutput;
    for (; k < 6; ++k) {
        tracker::TrackerInput input;
        input.frameSet = frameSets.make(recording->left[k], &recording->right[k], recording->times[k], static_cast<int>(k));
        // A fresh record per frame set; the tracker fills it during process, and it is read
        // afterwards through the input.
        input.frameSet->visualization = std::make_unique<FrameVisualization>();
        input.overlaps = &frameSets.overlaps;
        input.predictPoints = &prediction;
        // At frame set 4 the first track of step 3 is removed twice and an id that does not occur
        // is removed once. The step must still run, and the removed id must be absent from both
        // the output and the record's previous tracks.
        if (k == 4) {
            tracker->removeTrack(previousOutput[0].id);
            tracker->removeTrack(previousOutput[0].id);
            tracker->removeTrack(100000);
        }
        const size_t listsBefore = debug.lists.size();
        output.tracks.clear();
        tracker->process(input, output);
        const FrameVisualization &record = *input.frameSet->visualization;
        // At frame set 0 nothing is published and no statistics summary is made; skipping also
        // leaves previousOutput empty until step 1.
        if (k == 0) {
            EXPECT_TRUE(debug.lists.empty());
            EXPECT_FALSE(record.trackStatisticsSummary);
            continue;
        }
        // Two lists per step: the tracks after outlier rejection, then the new detections.
        ASSERT_EQ(debug.lists.size(), listsBefore + 2);
        // The last list holds new detections: they have no id yet (-1) but already carry the
        // current frame number.
        for (const Feature &f : debug.lists.back()) {
            EXPECT_EQ(f.id, -1);
            EXPECT_EQ(f.frameNumber, static_cast<int>(k));
        }
        EXPECT_TRUE(record.trackStatisticsSummary);
        // Two prediction slots, but with flowVisualization 1 only the first is filled, with one
        // point per previous track.
        ASSERT_EQ(record.predictedPoints.size(), 2u);
        EXPECT_EQ(record.predictedPoints[0].size(), record.previousTracks.size());
        EXPECT_TRUE(record.predictedPoints[1].empty()) << "only the primary flow in mode 1";
        EXPECT_EQ(record.currentTracks.size(), record.previousTracks.size());
        if (k == 4) {
            for (const Feature &f : output.tracks) EXPECT_NE(f.id, previousOutput[0].id);
            for (const Feature &f : record.previousTracks) EXPECT_NE(f.id, previousOutput[0].id);
        }
        // At frame set 4 this holds the tracks of frame set 3, whose first id is the one removed;
        // that list must not be empty.
        previousOutput = output.tracks;
    }
}

// A frame set that is neither legacy nor multi-camera is ignored before the rig kind is fixed.
TEST(TrackerStep, IgnoresFrameSetsWithoutTrackedFrames) {
    const odometry::Parameters parameters;
    auto tracker = tracker::Tracker::build(parameters);
    auto frameSet = std::make_shared<tracker::FrameSet>();
    tracker::TrackerInput input;
    input.frameSet = frameSet;
    tracker::TrackerOutput output;
    for (int i = 0; i < 3; ++i) {
        // A frame set with no frames yields no tracks, and repeated calls keep yielding none.
        tracker->process(input, output);
        EXPECT_TRUE(output.tracks.empty());
    }
    // A default input carries no frame set at all, and process throws invalid_argument.
    EXPECT_THROW(tracker->process(tracker::TrackerInput{}, output), std::invalid_argument);
}

// The real stereo sequence: every frame set is tracked, and the number of live tracks and the
// track lengths stay in a sane range.
TEST(RealStereo, TracksTheWholeSequence) {
    Recording recording = test_support::readRecording(test_support::eurocDir());
    ASSERT_EQ(recording.left.size(), 95u);
    const odometry::Parameters parameters;
    const Outputs run = trackRecording(recording, parameters, false);
    expectTrackBookkeeping(run, 20);
    // Counted from frame set 2 on, so each value is the number of steps in which that id was
    // reported.
    std::map<int, int> lengths; // frames each track was reported
    double live = 0;
    for (size_t k = 2; k < run.outputs.size(); ++k) {
        live += static_cast<double>(run.outputs[k].size());
        for (const Feature &f : run.outputs[k]) ++lengths[f.id];
    }
    // The first two frame sets are always empty and are left out: with 95 frame sets the sum is
    // divided by 93.
    live /= static_cast<double>(run.outputs.size() - 2);
    double meanLength = 0;
    for (const auto &entry : lengths) meanLength += entry.second;
    meanLength /= static_cast<double>(lengths.size());
    std::printf("real stereo: %zu frame sets, %.1f live tracks on average, %zu tracks, mean length %.1f frames\n",
        run.outputs.size(), live, lengths.size(), meanLength);
    // The two means are written to the test report as properties, so they can be followed across
    // runs.
    RecordProperty("meanLiveTracks", std::to_string(live));
    RecordProperty("meanTrackLength", std::to_string(meanLength));
    // About 125 on this sequence: well below the cap of 200, which bounds nothing here. Lost
    // tracks kept alive, or too few replaced, move it out of this band.
    EXPECT_GE(live, 100.0);
    EXPECT_LE(live, 150.0);
    EXPECT_GE(meanLength, 8.0);
    for (const auto &output : run.outputs) {
        // The maxTracks cap must hold at every step, including the first two empty ones.
        EXPECT_LE(output.size(), static_cast<size_t>(parameters.tracker.maxTracks));
    }
}

} // namespace
