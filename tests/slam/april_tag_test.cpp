#include "slam/april_tag.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "cameras/camera.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/april_tag_file.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/camera_model.hpp"
#include "support/april_tag_images.hpp"
#include "support/rig_calibration.hpp"
#include "support/synthetic_tracks.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"

namespace {

using slam::Pose;

// Gives the rig's frame set a configuration of its own, which makes its frames the tracked ones
// (a frame takes a role only when it has an image, so each gets a placeholder until loaded).
void shareRigConfig(synthetic::RigFrames &rig, const std::vector<Eigen::Matrix4d> &imuToCamera) {
    for (tracker::Frame *frame : rig.frames) {
        frame->bitmap = util::Bitmap::createFilled(frame->getWidth(), frame->getHeight(), 1, util::Bitmap::DataType::UINT8);
    }
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
    config->update(rig.frameSet, imuToCamera, std::vector<tracker::RollingShutter>(imuToCamera.size()), {});
    rig.frameSet.config = config;
}

// A fresh folder for definition files, removed afterwards.
struct TagFileFolder {
    TagFileFolder() {
        char pattern[] = "/tmp/murvex_tags_XXXXXX";
        if (::mkdtemp(pattern)) folder = pattern;
    }
    ~TagFileFolder() { std::filesystem::remove_all(folder); }
    const std::string &path() const { return folder; }
    std::string folder;
};

// A rendered stereo recording with tags on its walls: calibration, ground truth per frame and
// the frames loaded into a rig whose map cameras follow the key-frame creator's convention.
struct TagSimRecording {
    std::string folder = APRIL_TAG_SIM_DIR;
    std::vector<Eigen::Matrix4d> imuToCamera;
    std::vector<std::shared_ptr<const tracker::Camera>> cameras;
    std::vector<Pose> bodyToWorld; // one per frame
    std::unique_ptr<synthetic::RigFrames> rig;
    std::vector<cv::Mat> images;

    TagSimRecording() {
        test_support::Rig calibration = test_support::readRig(folder + "/calibration.json");
        imuToCamera = calibration.imuToCamera;
        cameras = calibration.cameras;
        rig = synthetic::makeRigFrames(imuToCamera, calibration.width, calibration.height, 400, cameras);
        shareRigConfig(*rig, imuToCamera);
        std::ifstream truth(folder + "/groundtruth.csv");
        std::string line;
        while (std::getline(truth, line)) {
            if (line.empty() || line[0] == '#') continue;
            double t, x, y, z, qx, qy, qz, qw;
            if (std::sscanf(line.c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf", &t, &x, &y, &z, &qx, &qy, &qz, &qw) != 8) {
                continue;
            }
            bodyToWorld.emplace_back(Eigen::Vector3d(x, y, z), Eigen::Quaterniond(qw, qx, qy, qz));
        }
        images.resize(imuToCamera.size());
    }

    std::size_t frameCount() const { return bodyToWorld.size(); }

    // Camera c's pose in the world at frame k.
    Pose cameraToWorld(std::size_t k, std::size_t c) const {
        return Pose::compose(bodyToWorld[k], Pose::inverse(Pose::fromMatrix(imuToCamera[c])));
    }

    tracker::FrameSet &loadFrameSet(std::size_t k) {
        for (std::size_t c = 0; c < imuToCamera.size(); ++c) {
            char name[64];
            std::snprintf(name, sizeof(name), "/frames%zu/%08zu.png", c + 1, k);
            images[c] = cv::imread(folder + name, cv::IMREAD_GRAYSCALE);
            rig->frames[c]->bitmap = util::Bitmap::createReference(images[c]);
        }
        return rig->frameSet;
    }

    // A map as the key-frame creator makes it, with frame k's pending key frame whose VIO pose
    // is the true one.
    std::unique_ptr<slam::Map> makeMap(const odometry::Parameters &parameters, std::size_t k) const {
        auto map = slam::Map::create();
        for (std::size_t c = 0; c < imuToCamera.size(); ++c) {
            slam::Camera &camera = map->addCamera(static_cast<int>(c));
            camera.model = slam::Camera::Model::wrap(parameters, cameras[c]);
            camera.pose = Pose::fromMatrix(imuToCamera[c] * imuToCamera[0].inverse());
        }
        slam::KeyFrame &keyFrame = map->beginKeyFrame(static_cast<int>(k) + 1);
        keyFrame.vioPose = cameraToWorld(k, 0);
        keyFrame.pose = keyFrame.vioPose;
        return map;
    }
};

double tagAngleDegrees(const Eigen::Quaterniond &a, const Eigen::Quaterniond &b) {
    return a.angularDistance(b) * 180 / M_PI;
}

odometry::Parameters tagParameters(const std::string &path) {
    odometry::Parameters parameters;
    parameters.slam.aprilTagDetection = true;
    parameters.slam.aprilTagPath = path;
    parameters.slam.useLandmarks = true;
    return parameters;
}

class AprilTagSimTest : public testing::Test {
protected:
    static TagSimRecording &recording() {
        static TagSimRecording instance;
        return instance;
    }
};

TEST_F(AprilTagSimTest, StereoDetectionsGiveTrueCameraPosesCornersAndDepths) {
    TagSimRecording &sim = recording();
    const std::string path = sim.folder + "/apriltags.json";
    const auto definitions = slam::readAprilTagFile(path);
    const odometry::Parameters parameters = tagParameters(path);
    auto tags = slam::AprilTag::create(parameters, nullptr);

    int observations = 0, withDepths = 0, oblique = 0;
    std::map<int, int> camerasSeen;
    for (std::size_t k = 0; k < sim.frameCount(); ++k) {
        auto map = sim.makeMap(parameters, k);
        tags->process(sim.loadFrameSet(k), *map);
        const int keyFrameId = map->pendingKeyFrame()->id;
        for (const slam::LandmarkObservation &observation : map->keyFrameLandmarkObservations(keyFrameId)) {
            SCOPED_TRACE("frame " + std::to_string(k) + " tag " + std::to_string(observation.landmarkId));
            ++observations;
            ++camerasSeen[observation.cameraId];
            const slam::Landmark &landmark = map->landmark(observation.landmarkId);
            const slam::AprilTagDefinition &definition = definitions.at(std::size_t(observation.landmarkId));
            EXPECT_TRUE(landmark.pose.position.isApprox(definition.tagToWorld.position));

            const Pose truth = sim.cameraToWorld(k, std::size_t(observation.cameraId));
            const Pose measured = Pose::compose(landmark.pose, observation.pose);
            // The tag's place as the camera sees it; the camera's place in the world also carries
            // the tilt error times the distance.
            const Eigen::Vector3d tagSeen = Pose::inverse(measured).transformPoint(landmark.pose.position);
            const Eigen::Vector3d tagTrue = Pose::inverse(truth).transformPoint(landmark.pose.position);
            EXPECT_LT((tagSeen - tagTrue).norm(), 0.01);
            // Head-on views of small tags leave the tilt poorly determined; oblique ones must be exact.
            const Eigen::Vector3d tagNormalInCamera =
                (truth.orientation.inverse() * landmark.pose.orientation) * Eigen::Vector3d::UnitZ();
            if (std::acos(std::abs(tagNormalInCamera.z())) > 25 * M_PI / 180) {
                ++oblique;
                EXPECT_LT(tagAngleDegrees(measured.orientation, truth.orientation), 1.0);
            }

            // Corner i is where the true camera sees the landmark's corner i (corner order).
            const Pose worldToCamera = Pose::inverse(truth);
            const slam::Camera::Model &model = *map->camera(observation.cameraId).model;
            ASSERT_EQ(observation.corners.size(), 4u);
            for (int i = 0; i < 4; ++i) {
                const Eigen::Vector3d p = worldToCamera.transformPoint(landmark.corners[std::size_t(i)]);
                Eigen::Vector2d seen;
                ASSERT_TRUE(model.unproject(observation.corners[std::size_t(i)], seen));
                EXPECT_LT((p.head<2>() / p.z() - seen).norm() * 420, 1.0) << "corner " << i;
                if (observation.hasCornerValues) {
                    EXPECT_NEAR(observation.cornerValues[std::size_t(i)], p.norm(), 0.03 * p.norm()) << "corner " << i;
                }
            }
            if (observation.hasCornerValues) {
                ++withDepths;
                EXPECT_EQ(observation.cameraId, 0);
            }
        }
    }
    EXPECT_GE(observations, 10);
    EXPECT_GE(oblique, 3);
    EXPECT_GE(withDepths, 5);
    EXPECT_GE(camerasSeen[1], 1); // tags only camera 1 saw keep its index and have no depths
}

TEST_F(AprilTagSimTest, TagsMissingFromTheFileAreIgnoredAndMonoHasNoDepths) {
    TagSimRecording &sim = recording();
    // Tag 2, seen in every frame of the recording, is left out of the file.
    const nlohmann::json all = nlohmann::json::parse(std::ifstream(sim.folder + "/apriltags.json"));
    nlohmann::json kept = nlohmann::json::array();
    for (const auto &tag : all) {
        if (tag.at("id").get<int>() != 2) kept.push_back(tag);
    }
    TagFileFolder directory;
    const std::string path = directory.path() + "/without_2.json";
    std::ofstream(path) << kept.dump();

    odometry::Parameters parameters = tagParameters(path);
    parameters.tracker.useStereo = false;
    auto tags = slam::AprilTag::create(parameters, nullptr);
    std::set<int> seenIds;
    for (std::size_t k = 0; k < sim.frameCount(); ++k) {
        auto map = sim.makeMap(parameters, k);
        tags->process(sim.loadFrameSet(k), *map);
        for (const slam::LandmarkObservation &observation :
            map->keyFrameLandmarkObservations(map->pendingKeyFrame()->id)) {
            seenIds.insert(observation.landmarkId);
            EXPECT_EQ(observation.cameraId, 0);
            EXPECT_FALSE(observation.hasCornerValues);
        }
    }
    EXPECT_EQ(seenIds, (std::set<int>{0, 4}));
}

TEST_F(AprilTagSimTest, WithoutLandmarksTheMapIsLeftAlone) {
    TagSimRecording &sim = recording();
    odometry::Parameters parameters = tagParameters(sim.folder + "/apriltags.json");
    parameters.slam.useLandmarks = false;
    auto tags = slam::AprilTag::create(parameters, nullptr);
    for (std::size_t k = 0; k < sim.frameCount(); k += 3) {
        auto map = sim.makeMap(parameters, k);
        tags->process(sim.loadFrameSet(k), *map);
        EXPECT_EQ(map->landmarkCount(), 0u);
    }
}

// Configuration errors are found when the component is made.
TEST(AprilTagConfigurationTest, ErrorsAtConstruction) {
    TagFileFolder directory;
    auto tagText = [](int id, const std::string &family) {
        return R"({"id": )" + std::to_string(id) + R"(, "family": ")" + family +
               R"(", "size": 0.2, "tagToWorld": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]})";
    };
    struct Case {
        std::string name, content, message;
        float size;
    };
    const std::vector<Case> cases = {
        {"two_families.json", "[" + tagText(1, "tag36h11") + "," + tagText(2, "tag25h9") + "]",
            "All AprilTags must have the same family!", -1},
        {"unknown.json", "[" + tagText(1, "tag99h1") + "]", "Unrecognized tag family name: tag99h1.", -1},
        {"empty.json", "[]", "AprilTag: 0 markers defined in " + directory.path() + "/empty.json!", -1},
        {"", "", "Invalid aprilTagSize: -1.000000", -1},
        {"", "", "Invalid aprilTagSize: 0.000000", 0},
        {"", "", "Invalid aprilTagSize: inf", std::numeric_limits<float>::infinity()},
        {"", "", "Invalid aprilTagSize: nan", std::numeric_limits<float>::quiet_NaN()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        odometry::Parameters parameters;
        parameters.slam.aprilTagDetection = true;
        parameters.slam.aprilTagSize = c.size;
        if (!c.name.empty()) {
            parameters.slam.aprilTagPath = directory.path() + "/" + c.name;
            std::ofstream(parameters.slam.aprilTagPath) << c.content;
        }
        try {
            slam::AprilTag::create(parameters, nullptr);
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Detection off (no switch, no file): nothing is checked, not even the tag size.
    odometry::Parameters off;
    off.slam.aprilTagSize = -1;
    EXPECT_FALSE(slam::AprilTag::isEnabled(off));
    EXPECT_NO_THROW(slam::AprilTag::create(off, nullptr));
    // A definition file alone turns detection on, so a missing one is reported, not ignored.
    odometry::Parameters fileOnly;
    fileOnly.slam.aprilTagPath = directory.path() + "/missing.json";
    EXPECT_TRUE(slam::AprilTag::isEnabled(fileOnly));
    try {
        slam::AprilTag::create(fileOnly, nullptr);
        ADD_FAILURE() << "missing file accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("missing.json"), std::string::npos) << e.what();
    }
}

// Frames painted with library tag images, seen by an ideal pinhole camera.
class AprilTagPaintedTest : public testing::Test {
protected:
    AprilTagPaintedTest() {
        rig = synthetic::makeRigFrames({Eigen::Matrix4d::Identity()}, 640, 400, 400);
        shareRigConfig(*rig, {Eigen::Matrix4d::Identity()});
        map = slam::Map::create();
        slam::Camera &camera = map->addCamera(0);
        camera.model = slam::Camera::Model::wrap(parameters, rig->frames[0]->camera);
        parameters.slam.aprilTagDetection = true;
        parameters.slam.useLandmarks = true;
        parameters.tracker.useStereo = false;
        parameters.slam.aprilTagSize = 0.2f;
    }

    std::vector<int> seenIds(slam::AprilTag &tags, const cv::Mat &image) {
        frame = image.clone();
        rig->frames[0]->bitmap = util::Bitmap::createReference(frame);
        // Upright tags face the camera, so its VIO pose (which sets gravity in the refinement)
        // has the default tag-to-world rotation: camera y down, looking along world y.
        Eigen::Matrix3d cameraToWorld;
        cameraToWorld << 1, 0, 0, 0, 0, 1, 0, -1, 0;
        map->beginKeyFrame(++keyFrameId).vioPose = Pose(Eigen::Vector3d::Zero(), Eigen::Quaterniond(cameraToWorld));
        tags.process(rig->frameSet, *map);
        return map->keyFrameLandmarkIds(keyFrameId);
    }

    odometry::Parameters parameters;
    std::unique_ptr<synthetic::RigFrames> rig;
    std::unique_ptr<slam::Map> map;
    cv::Mat frame;
    int keyFrameId = 0;
};

TEST_F(AprilTagPaintedTest, WithoutFileOnlyOneTagIdIsEverAccepted) {
    test_support::TagPainter painter("tagStandard41h12");
    struct Case {
        int configuredId;
        std::vector<int> first, second, expectedFirst, expectedSecond;
    };
    const std::vector<Case> cases = {
        {-1, {3}, {5, 3}, {3}, {3}}, // the first detected id wins
        {7, {3, 7}, {3}, {7}, {}},
    };
    for (const Case &c : cases) {
        parameters.slam.aprilTagId = c.configuredId;
        auto tags = slam::AprilTag::create(parameters, nullptr);
        EXPECT_EQ(seenIds(*tags, painter.frame(640, 400, c.first)), c.expectedFirst);
        EXPECT_EQ(seenIds(*tags, painter.frame(640, 400, c.second)), c.expectedSecond);
    }
}

TEST_F(AprilTagPaintedTest, SameIdTwiceInOneImageKeepsOneWithAWarning) {
    test_support::TagPainter painter("tagStandard41h12");
    parameters.slam.aprilTagId = 4;
    auto tags = slam::AprilTag::create(parameters, nullptr);
    testing::internal::CaptureStderr();
    const std::vector<int> ids = seenIds(*tags, painter.frame(640, 400, {4, 4}));
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ids, std::vector<int>{4});
    EXPECT_NE(printed.find("Murvex WARN: Detected AprilTag with id=4 multiple times in the same image!"),
        std::string::npos);
    // Seen again in a later key frame: a new observation of the same landmark.
    EXPECT_EQ(seenIds(*tags, painter.frame(640, 400, {4})), std::vector<int>{4});
    EXPECT_EQ(map->landmarkCount(), 1u);
    EXPECT_EQ(map->landmarkObservationCount(4), 2u);
}

// A colour-plus-depth pair, as the input side makes it: the pixels live in the image objects and
// the corner depths come from the depth image; a missing depth at any corner clears them.
TEST_F(AprilTagPaintedTest, DepthImageGivesCornerDepthsUnlessOneIsMissing) {
    test_support::TagPainter painter("tagStandard41h12");
    parameters.slam.aprilTagId = 2;
    parameters.tracker.useStereo = true; // the depth image object, not this, makes it one camera
    auto tags = slam::AprilTag::create(parameters, nullptr);
    const std::vector<Eigen::Matrix4d> poses = {Eigen::Matrix4d::Identity()};
    auto factory = tracker::Image::RGBDFactory::build(parameters, poses);
    cv::Mat picture = painter.frame(640, 400, {2});
    const float depthMetres = 1.455f;

    for (const int zeroColumns : {0, 320}) { // 320: no depth under the tag's left corners
        SCOPED_TRACE(zeroColumns);
        cv::Mat depth(400, 640, CV_16UC1, cv::Scalar(1455));
        depth.colRange(0, zeroColumns).setTo(0);
        auto color = util::Bitmap::createReference(picture);
        auto depthBitmap = util::Bitmap::createReference(depth);
        auto pair = factory->create(rig->frames[0]->camera, color.get(), nullptr, depthBitmap.get(), 0.001, poses);

        tracker::FrameSet frameSet;
        frameSet.resize(1);
        frameSet.frames[0]->camera = rig->frames[0]->camera;
        frameSet.frames[0]->setWidth(640);
        frameSet.frames[0]->setHeight(400);
        frameSet.images[0] = std::move(pair.first);
        frameSet.images[1] = std::move(pair.second);
        std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
        config->update(frameSet, poses, std::vector<tracker::RollingShutter>(1), {});
        frameSet.config = config;

        Eigen::Matrix3d cameraToWorld;
        cameraToWorld << 1, 0, 0, 0, 0, 1, 0, -1, 0;
        map->beginKeyFrame(++keyFrameId).vioPose = Pose(Eigen::Vector3d::Zero(), Eigen::Quaterniond(cameraToWorld));
        tags->process(frameSet, *map);
        ASSERT_TRUE(map->hasLandmarkObservation(keyFrameId, 2));
        const slam::LandmarkObservation &observation = map->landmarkObservation(keyFrameId, 2);
        EXPECT_EQ(observation.hasCornerValues, zeroColumns == 0);
        if (!observation.hasCornerValues) {
            EXPECT_TRUE(observation.cornerValues.empty());
            continue;
        }
        ASSERT_EQ(observation.cornerValues.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            // Distance along the corner's ray to the plane at the depth image's depth.
            const float expected = depthMetres * std::sqrt(1 + observation.corners[i].squaredNorm());
            EXPECT_NEAR(observation.cornerValues[i], expected, 0.005) << "corner " << i;
        }
    }
}

} // namespace
