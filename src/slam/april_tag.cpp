/*
 * Detects AprilTags in a frame set's camera images, estimates each tag's pose relative to the
 * camera, refines that pose against the tag's known corner positions, and records passing tags as
 * map landmarks observed from the pending key frame. The constructor loads tag definitions from a
 * file (or validates a single configured size) and builds one detector for one family; when
 * detection is disabled it builds no detector and process does nothing. Each process call picks
 * mono, stereo or mono-with-depth from the frame set, fills the combined detections and may attach
 * corner depths, either triangulated or read from a depth frame. It then refines and
 * reprojection-checks each tag.
 */
#include "slam/april_tag.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <apriltag/apriltag.h>
#include <apriltag/apriltag_pose.h>
#include <apriltag/common/matd.h>
#include <apriltag/tag16h5.h>
#include <apriltag/tag25h9.h>
#include <apriltag/tag36h11.h>
#include <apriltag/tagCircle21h7.h>
#include <apriltag/tagCircle49h12.h>
#include <apriltag/tagCustom48h12.h>
#include <apriltag/tagStandard41h12.h>
#include <apriltag/tagStandard52h13.h>
#include <opencv2/imgproc.hpp>

#include "cameras/camera.hpp"
#include "cameras/depth_frame.hpp"
#include "cameras/frame_set.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/april_tag_file.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/camera_model.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/optimization/map_slice.hpp"
#include "slam/triangulator.hpp"
#include "tracker/image.hpp"
#include "tracker/frame_set_images.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"
#include "util/strings.hpp"

namespace slam {
namespace {

// Corners per tag; every corner array and corner loop uses this count.
constexpr int kTagCorners = 4;
// Passed to apriltag_detector_add_family_bits as the bit-error limit the decoder is built for; the
// allocation-failure message in the constructor refers to this value.
constexpr int kMaxCorrectedBits = 2;
// The detector puts the centre of the first pixel at (0.5, 0.5); ours is at (0, 0).
constexpr double kDetectorPixelOffset = 0.5;

// Pairs a family name, as written in settings or a tag file, with the library's create and destroy
// functions for that family.
struct TagFamilyEntry {
    const char *name;
    apriltag_family_t *(*create)();
    void (*destroy)(apriltag_family_t *);
};

// findTagFamily matches these names exactly and case-sensitively.
const TagFamilyEntry kTagFamilies[] = {
    {"tag36h11", tag36h11_create, tag36h11_destroy},
    {"tag25h9", tag25h9_create, tag25h9_destroy},
    {"tag16h5", tag16h5_create, tag16h5_destroy},
    {"tagCircle21h7", tagCircle21h7_create, tagCircle21h7_destroy},
    {"tagCircle49h12", tagCircle49h12_create, tagCircle49h12_destroy},
    {"tagStandard41h12", tagStandard41h12_create, tagStandard41h12_destroy},
    {"tagStandard52h13", tagStandard52h13_create, tagStandard52h13_destroy},
    {"tagCustom48h12", tagCustom48h12_create, tagCustom48h12_destroy},
};

// Returns null for an unknown name; the constructor turns that into an exception.
const TagFamilyEntry *findTagFamily(const std::string &name) {
    for (const TagFamilyEntry &entry : kTagFamilies) {
        if (name == entry.name) return &entry;
    }
    return nullptr;
}

// The pose estimate's intrinsics of one camera, in the detector's pixel convention.
struct TagIntrinsics {
    // Focal lengths and principal point, cached per map camera, with the detector's half-pixel
    // offset already added to cx and cy.
    double fx, fy, cx, cy;
};

// A pose with zero translation and only the given rotation.
Pose rotationPose(const Eigen::Matrix3d &rotation) { return Pose(Eigen::Vector3d::Zero(), Eigen::Quaterniond(rotation)); }

class AprilTagImpl : public AprilTag {
public:
    // One tag's sighting in one camera.
    struct Detection {
        int tagId = -1;
        int cameraIndex = 0;
        Pose pose; // camera (of cameraIndex) to tag
        // Normalized image coordinates from the camera model, not pixels.
        Eigen::Vector2f corners[kTagCorners];
        // When false, depths holds nothing usable and may be partly written.
        bool depthsValid = false;
        float depths[kTagCorners] = {};
        // Set in process; only detections that pass become landmark observations.
        bool reprojectionPassed = false;
    };
    using Detections = std::map<int, Detection>;

    // settings is held by reference, so the parameters must outlive this object. The optimizer is
    // created even when detection is disabled.
    AprilTagImpl(const odometry::Parameters &parameters, DebugPublisher *publisher)
        : settings(parameters.slam), useStereo(parameters.tracker.useStereo),
          optimizer(MapOptimizer::create(parameters, 0)), publisher(publisher) {
        // When disabled, detector stays null, so process returns at once and releaseDetector has
        // nothing to free.
        if (!isEnabled(parameters)) return;
        scratch = Map::create();
        refinementSlice = std::make_unique<MapSlice>();

        // With a file, every accepted tag id is known in advance; a repeated id keeps its last
        // definition.
        if (!settings.aprilTagPath.empty()) {
            const std::vector<AprilTagDefinition> read = readAprilTagFile(settings.aprilTagPath);
            if (read.empty()) {
                throw std::invalid_argument(
                    util::formatString("AprilTag: 0 markers defined in %s!", settings.aprilTagPath.c_str()));
            }
            // The first definition's family is the one all the others must share.
            familyName = read.front().family;
            for (const AprilTagDefinition &definition : read) {
                if (definition.family != familyName) {
                    throw std::invalid_argument("All AprilTags must have the same family!");
                }
                definitions[definition.id] = definition;
            }
        } else if (!(settings.aprilTagSize > 0) || !std::isfinite(settings.aprilTagSize)) {
            // Checked here rather than at the first sighting, which would stop a running session.
            throw std::invalid_argument(util::formatString("Invalid aprilTagSize: %f", settings.aprilTagSize));
        }
        // The family from settings is used when there is no file, or when the file's family name
        // is empty.
        if (familyName.empty()) familyName = settings.aprilTagFamily;

        family = findTagFamily(familyName);
        if (!family) {
            throw std::invalid_argument(util::formatString("Unrecognized tag family name: %s.", familyName.c_str()));
        }
        familyObject = family->create();
        detector = apriltag_detector_create();
        // The call returns nothing, so errno is the only failure signal checked; clearing it first
        // keeps an earlier ENOMEM from tripping the check.
        errno = 0;
        apriltag_detector_add_family_bits(detector, familyObject, kMaxCorrectedBits);
        if (errno == ENOMEM) {
            // Freed here because a constructor that throws never runs its destructor.
            releaseDetector();
            throw std::runtime_error("April tag: Unable to add family to detector due to insufficient memory to "
                                     "allocate the tag-family decoder with the default maximum hamming value of 2. "
                                     "Try choosing an alternative tag family.");
        }
        // Detection runs single-threaded; the EAGAIN message in detect reports this thread count.
        detector->nthreads = 1;
        detector->refine_edges = true;
        detector->debug = false;
    }

    ~AprilTagImpl() override { releaseDetector(); }

    void process(const tracker::FrameSet &frameSet, Map &map) override {
        if (!detector) return;
        // The pending key frame receives the landmark observations and gives its vioPose to
        // refinement.
        KeyFrame *pending = map.pendingKeyFrame();
        if (!pending) throw std::logic_error("AprilTag::process needs a pending key frame");

        // trackedFrames is refilled every call and read by detectionMode, detect and
        // addDepthFrameDepths, so it must be filled first.
        frameSet.getTrackedFrames(trackedFrames);
        switch (detectionMode(frameSet)) {
        // Mono detection writes straight into combined; detectStereo clears and rebuilds it.
        case Mode::kMono: detect(frameSet, map, 0, combined); break;
        case Mode::kStereo: detectStereo(frameSet, map); break;
        case Mode::kMonoWithDepth:
            detect(frameSet, map, 0, combined);
            addDepthFrameDepths(frameSet, map);
            break;
        }

        // definitions.at cannot throw here because detect keeps only ids that have definitions.
        // refinePose's result is ignored: on failure the detector's pose is kept and still
        // checked.
        for (auto &[id, detection] : combined) {
            const AprilTagDefinition &definition = definitions.at(id);
            refinePose(definition, detection, map, pending->vioPose);
            const Camera &camera = map.camera(detection.cameraIndex);
            // Without a camera model the detection fails the check and is not recorded.
            detection.reprojectionPassed = camera.model && checkReprojection(definition, detection, *camera.model);
        }
        // With landmarks off, detections are still computed and refined, but nothing is written to
        // the map.
        if (!settings.useLandmarks) return;

        for (const auto &[id, detection] : combined) {
            if (!detection.reprojectionPassed) continue;
            const AprilTagDefinition &definition = definitions.at(id);
            // A landmark is created once, at the tag's known world pose with its four world
            // corners; later sightings only add observations.
            if (!map.hasLandmark(id)) {
                Landmark &landmark = map.addLandmark(id);
                landmark.pose = definition.tagToWorld;
                landmark.corners.clear();
                for (int i = 0; i < kTagCorners; ++i) {
                    landmark.corners.push_back(definition.tagToWorld.transformPoint(definition.cornerPosition(i)));
                }
            }
            // One observation per tag and pending key frame; corner values are stored only when
            // all four depths were valid.
            LandmarkObservation &observation = map.addLandmarkObservation(pending->id, id);
            observation.pose = detection.pose;
            observation.cameraId = detection.cameraIndex;
            observation.hasCornerValues = detection.depthsValid;
            observation.corners.assign(detection.corners, detection.corners + kTagCorners);
            observation.cornerValues.clear();
            if (detection.depthsValid) observation.cornerValues.assign(detection.depths, detection.depths + kTagCorners);
        }
    }

private:
    enum class Mode { kMono, kStereo, kMonoWithDepth };

    // Cases: stereo off gives mono. With image objects, two bitmaps give stereo, a second object
    // without a bitmap gives mono with depth, and a missing second object (or a bitmap only on the
    // second) gives mono.
    Mode detectionMode(const tracker::FrameSet &frameSet) const {
        if (!useStereo) return Mode::kMono;
        const auto &image0 = frameSet.images[0];
        const auto &image1 = frameSet.images[1];
        // A frame set without image objects is stereo only when it has a second camera image.
        if (!image0) return trackedFrames.size() >= 2 ? Mode::kStereo : Mode::kMono;
        if (image1 && image0->hasBitmap() && image1->hasBitmap()) return Mode::kStereo;
        if (!image1 || image1->hasBitmap()) return Mode::kMono;
        return Mode::kMonoWithDepth;
    }

    // Each camera is detected separately. Tags seen by both cameras get corner depths from
    // triangulation and keep camera 0's corners and pose.
    void detectStereo(const tracker::FrameSet &frameSet, Map &map) {
        combined.clear();
        detect(frameSet, map, 0, first);
        detect(frameSet, map, 1, second);
        const Camera &camera0 = map.camera(0);
        const Camera &camera1 = map.camera(1);
        // Camera poses map key-frame points into the camera: this maps camera-1 points into camera 0.
        const Eigen::Matrix4d secondToFirst = Pose::toMatrix(Pose::compose(camera0.pose, Pose::inverse(camera1.pose)));
        for (auto &[id, detection] : first) {
            const auto match = second.find(id);
            if (match != second.end() && camera0.model && camera1.model) {
                detection.depthsValid = true;
                for (int i = 0; i < kTagCorners; ++i) {
                    Eigen::Vector3d a, b, point;
                    if (!camera0.model->pixelToBearing(detection.corners[i], a) ||
                        !camera1.model->pixelToBearing(match->second.corners[i], b) ||
                        !triangulateBearings(a, b, secondToFirst, 0, 1e100, point)) {
                        // One failed corner invalidates all four; depths already written for
                        // earlier corners stay in the array but are ignored.
                        detection.depthsValid = false;
                        break;
                    }
                    // The depth is the distance from camera 0 to the triangulated corner (the
                    // point's norm), not its z coordinate.
                    detection.depths[i] = static_cast<float>(point.norm());
                }
            }
            combined[id] = detection;
        }
        // Tags seen only by camera 1 are kept with cameraIndex 1 and no depths.
        for (const auto &[id, detection] : second) {
            if (!first.count(id)) combined[id] = detection;
        }
    }

    void addDepthFrameDepths(const tracker::FrameSet &frameSet, const Map &map) {
        // A colour-plus-depth pair keeps the depth with its first image object.
        const std::shared_ptr<tracker::DepthFrame> depthFrame =
            frameSet.images[0] ? frameSet.images[0]->getDepthFrame() : trackedFrames.at(0)->depthFrame;
        const Camera &camera = map.camera(0);
        for (auto &[id, detection] : combined) {
            // Each detection starts as valid only when there is both a depth frame and a camera
            // model.
            detection.depthsValid = depthFrame && camera.model;
            for (int i = 0; i < kTagCorners && detection.depthsValid; ++i) {
                Eigen::Vector2f pixel;
                // Corners are stored normalized, so they are mapped back to pixels to index the
                // depth frame.
                if (!camera.model->normalizedToPixel(detection.corners[i], pixel)) {
                    detection.depthsValid = false;
                    break;
                }
                const float depth = depthFrame->getDistance(pixel);
                // Rejects zero, negative and NaN distances.
                if (!(depth > 0)) {
                    detection.depthsValid = false;
                    break;
                }
                detection.depths[i] = depth;
            }
        }
    }

    // Used only while no definition exists, so it runs at most once per object: at the first tag
    // detected without a tag file.
    void addDefaultDefinition(int id) {
        AprilTagDefinition definition;
        definition.id = id;
        definition.size = settings.aprilTagSize;
        Eigen::Matrix3d rotation;
        // The matrix sends x, y, z to x, −z, y; together with zero translation, it places the tag
        // at the world origin.
        rotation << 1, 0, 0, 0, 0, 1, 0, -1, 0;
        definition.tagToWorld = rotationPose(rotation);
        definitions[id] = definition;
    }

    // The frame's pixels as 8-bit grey: referenced when they already are, else converted.
    image_u8_t greyImage(const util::Bitmap &bitmap) {
        // The returned image_u8_t points into either the bitmap or convertedImage, so it is valid
        // only until the next call or until the bitmap changes.
        const cv::Mat &mat = bitmap.getMat();
        const cv::Mat *grey = &mat;
        if (mat.type() != CV_8UC1) {
            if (mat.channels() == 3) {
                // Three- and four-channel frames are read as red-first.
                cv::cvtColor(mat, convertedImage, cv::COLOR_RGB2GRAY);
            } else if (mat.channels() == 4) {
                cv::cvtColor(mat, convertedImage, cv::COLOR_RGBA2GRAY);
            } else {
                // Other types go through convertTo, which keeps the values and clamps them to the
                // 8-bit range.
                mat.convertTo(convertedImage, CV_8U);
            }
            // Catches cvtColor results whose depth is not 8-bit.
            if (convertedImage.type() != CV_8UC1) convertedImage.convertTo(convertedImage, CV_8U);
            grey = &convertedImage;
        }
        // Passing step as the stride keeps padded rows readable.
        return image_u8_t{grey->cols, grey->rows, static_cast<int32_t>(grey->step[0]), grey->data};
    }

    // Fills out with tags of known id seen by one camera, each with normalized corners and a
    // camera-to-tag pose; out is cleared even when nothing can be detected.
    void detect(const tracker::FrameSet &frameSet, const Map &map, int cameraIndex, Detections &out) {
        out.clear();
        // at throws when the frame set has no tracked frame at this index.
        const tracker::Frame &frame = *trackedFrames.at(cameraIndex);
        const util::Bitmap *bitmap = tracker::frameSetBitmap(frameSet, trackedFrames, cameraIndex);
        if (!bitmap || !frame.camera) return;
        image_u8_t image = greyImage(*bitmap);
        const Camera &mapCamera = map.camera(cameraIndex);
        if (!mapCamera.model) return;
        const Camera::Model &model = *mapCamera.model;

        // Intrinsics are computed once per map camera id and never updated afterwards.
        auto cached = intrinsics.find(mapCamera.id);
        if (cached == intrinsics.end()) {
            const api::CameraModelParameters p = frame.camera->getParameters();
            cached = intrinsics
                         .emplace(mapCamera.id, TagIntrinsics{p.fx, p.fy, p.cx + kDetectorPixelOffset,
                                                    p.cy + kDetectorPixelOffset})
                         .first;
        }
        const Pose cameraRotation = rotationPose(frame.camera->getRotation());

        // errno is cleared so that only a failure from this call is seen.
        errno = 0;
        zarray_t *found = apriltag_detector_detect(detector, &image);
        if (errno == EAGAIN) {
            apriltag_detections_destroy(found);
            throw std::runtime_error(
                util::formatString("April tag: Unable to create the %d threads requested.", detector->nthreads));
        }
        for (int k = 0; k < zarray_size(found); ++k) {
            apriltag_detection_t *tag = nullptr;
            zarray_get(found, k, &tag);
            // Example: with no tag file and aprilTagId -1, a first tag with id 7 creates
            // definition 7, and from then on only id 7 is kept. With aprilTagId 3, the first tag
            // seen creates definition 3, and tags with other ids are skipped.
            if (definitions.empty()) addDefaultDefinition(settings.aprilTagId == -1 ? tag->id : settings.aprilTagId);
            const auto definition = definitions.find(tag->id);
            if (definition == definitions.end()) continue;
            // A duplicate in one image keeps the first sighting.
            if (out.count(tag->id)) {
                util::warn("Detected AprilTag with id=%d multiple times in the same image!", tag->id);
                continue;
            }

            Detection detection;
            detection.tagId = tag->id;
            detection.cameraIndex = cameraIndex;
            bool mapped = true;
            for (int i = 0; i < kTagCorners && mapped; ++i) {
                // Moves the detector's corner into this pixel convention: detector (100.5, 40.5)
                // becomes pixel (100, 40).
                const Eigen::Vector2f pixel(static_cast<float>(tag->p[i][0] - kDetectorPixelOffset),
                    static_cast<float>(tag->p[i][1] - kDetectorPixelOffset));
                mapped = model.pixelToNormalized(pixel, detection.corners[i]);
            }
            // A tag with any corner the model cannot map is dropped.
            if (!mapped) continue;

            // Pose estimation uses the definition's tag size and the cached intrinsics in the
            // detector's convention.
            apriltag_detection_info_t info{tag, definition->second.size, cached->second.fx, cached->second.fy,
                cached->second.cx, cached->second.cy};
            apriltag_pose_t tagPose{nullptr, nullptr};
            estimate_tag_pose(&info, &tagPose);
            // Builds a 4x4 transform from the estimate's rotation R and translation t.
            Eigen::Matrix4d tagToCamera = Eigen::Matrix4d::Identity();
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) tagToCamera(r, c) = MATD_EL(tagPose.R, r, c);
                tagToCamera(r, 3) = MATD_EL(tagPose.t, r, 0);
            }
            // The library keeps its matrix functions private; a matrix is one allocation.
            std::free(tagPose.R);
            std::free(tagPose.t);
            // Inverts the detector's tag-to-camera transform and composes it with the frame
            // camera's rotation to give the camera-to-tag pose.
            detection.pose = Pose::compose(Pose::inverse(Pose::fromMatrix(tagToCamera)), cameraRotation);
            out[tag->id] = detection;
        }
        // Freed only after everything needed has been copied out of the detections.
        apriltag_detections_destroy(found);
    }

    // Refines the detection's pose by fitting its key frame, in a scratch map, to the tag's four
    // corners held at their known world positions. Camera poses map key-frame points into the
    // camera, so the key frame sits at tagToWorld · cameraToTag · keyFrameToCamera.
    bool refinePose(const AprilTagDefinition &definition, Detection &detection, const Map &map, const Pose &vioPose) {
        // The scratch map holds only this key frame and map points 1 to 4, one per corner.
        constexpr int kKeyFrameId = 1;
        scratch->clear();
        for (const Camera &camera : map.cameras()) camera.copyTo(scratch->addCamera(camera.id));
        const Pose &cameraPose = map.camera(detection.cameraIndex).pose;

        KeyFrame &keyFrame = scratch->addKeyFrame(kKeyFrameId);
        keyFrame.pose = Pose::compose(Pose::compose(definition.tagToWorld, detection.pose), cameraPose);
        keyFrame.vioPose = vioPose;
        // The VIO prior ties the refined pose to the odometry estimate.
        keyFrame.vioPriorEnabled = true;

        MapSlice &fixedPoints = *refinementSlice;
        fixedPoints.clear();
        // All cameras and all four corner points are fixed, so the key frame pose is what gets
        // optimized.
        for (const Camera &camera : map.cameras()) fixedPoints.fixed.insert({MapSlice::kCamera, camera.id});
        for (int i = 0; i < kTagCorners; ++i) {
            const int pointId = i + 1;
            scratch->addMapPoint(pointId).position = definition.tagToWorld.transformPoint(definition.cornerPosition(i));
            KeyPointObservation &observation = scratch->addObservation(kKeyFrameId, pointId);
            // Without depths, a corner is stored with depth -1 and stereo false.
            observation.depth = detection.depthsValid ? detection.depths[i] : -1.0f;
            observation.stereo = detection.depthsValid;
            observation.keyPoints.assign(
                1, KeyPoint{detection.cameraIndex, detection.corners[i].x(), detection.corners[i].y()});
            fixedPoints.fixed.insert({MapSlice::kMapPoint, pointId});
        }
        // On failure, detection.pose keeps the detector's estimate.
        if (optimizer->optimize(*scratch, &fixedPoints) == MapOptimizer::kFailed) return false;
        // Undoes the composition used to place the key frame, giving the refined camera-to-tag
        // pose.
        detection.pose = Pose::compose(
            Pose::compose(Pose::inverse(definition.tagToWorld), scratch->keyFrame(kKeyFrameId).pose),
            Pose::inverse(cameraPose));
        return true;
    }

    bool checkReprojection(const AprilTagDefinition &definition, const Detection &detection,
        const Camera::Model &model) const {
        const float limit = static_cast<float>(settings.aprilTagMaxReprojectionError);
        const Pose tagToCamera = Pose::inverse(detection.pose);
        for (int i = 0; i < kTagCorners; ++i) {
            const Eigen::Vector3d p = tagToCamera.transformPoint(definition.cornerPosition(i));
            Eigen::Vector2d observed;
            if (!model.unproject(detection.corners[i], observed)) return false;
            // Compares the corner projected through the pose with the stored corner passed through
            // model.unproject.
            const Eigen::Vector2f error = (Eigen::Vector2d(p.x() / p.z(), p.y() / p.z()) - observed).cast<float>();
            // Written as a negated comparison so that a NaN error fails. With limit 0.01, an error
            // of (0.006, 0.008) has squared norm 0.0001 and passes at exactly the limit.
            if (!(error.squaredNorm() <= limit * limit)) return false;
        }
        return true;
    }

    // A second call does nothing, because both pointers are nulled.
    void releaseDetector() {
        if (detector) apriltag_detector_destroy(detector);
        // family is set whenever familyObject is, since the family object is created only after
        // the lookup succeeds.
        if (familyObject) family->destroy(familyObject);
        detector = nullptr;
        familyObject = nullptr;
    }

    // A reference into the parameters given to the constructor.
    const odometry::Parameters::SlamGroup &settings;
    const bool useStereo;
    std::unique_ptr<MapOptimizer> optimizer;
    DebugPublisher *publisher;
    const TagFamilyEntry *family = nullptr;
    apriltag_family_t *familyObject = nullptr;
    apriltag_detector_t *detector = nullptr;
    // Keyed by map camera id.
    std::map<int, TagIntrinsics> intrinsics;
    std::string familyName;
    std::map<int, AprilTagDefinition> definitions;
    // Reused across calls; combined is the set that process refines and records.
    Detections first, second, combined;
    // Refilled from the frame set on each process call.
    std::vector<tracker::Frame *> trackedFrames;
    std::unique_ptr<Map> scratch;
    std::unique_ptr<MapSlice> refinementSlice; // only its fixed set: the whole scratch map takes part
    // Backing store for a converted frame; greyImage's result may point into it.
    cv::Mat convertedImage;
};

} // namespace

// Detection runs when it is switched on or when a tag file is given.
bool AprilTag::isEnabled(const odometry::Parameters &parameters) {
    return parameters.slam.aprilTagDetection || !parameters.slam.aprilTagPath.empty();
}

// Always builds the object; when detection is disabled it has no detector and process does
// nothing.
std::unique_ptr<AprilTag> AprilTag::create(const odometry::Parameters &parameters, DebugPublisher *publisher) {
    return std::make_unique<AprilTagImpl>(parameters, publisher);
}

} // namespace slam
