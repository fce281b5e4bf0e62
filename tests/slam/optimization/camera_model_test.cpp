/*
 * Checks slam::Camera::Model in its three types: 0 normalized, 1 pinhole with fx, fy, cx, cy, and
 * 2 with f, k1, k2 radial distortion. Each type comes as a plain model built from a parameter
 * array or as a wrapped model that corrects a tracker camera and starts at identity corrections. A
 * table of cases projects a normalized point and unprojects it back. Other tests cover parameter
 * counts, pixel conversions, failing unprojections, Jacobians against central differences,
 * parameter overrides, the pixel scale frozen at its first call, copying into a plain model,
 * picking the wrapped kind from parameters, and the fatal messages.
 */
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/optimization/camera_model.hpp"
#include "support/test_cameras.hpp"

namespace {

using Model = slam::Camera::Model;

// Tracker pinhole 640 x 480 with focal length 400 and centre (320, 240); wrapped models convert
// pixels through it.
std::shared_ptr<const tracker::Camera> trackerPinhole() {
    return test_support::pinholeCamera(640, 480, 400, 320, 240);
}

// Builds a plain model from the list's values and their count.
std::unique_ptr<Model> plainModel(int type, std::vector<double> parameters) {
    return Model::create(type, parameters.data(), static_cast<int>(parameters.size()));
}

// A wrapped model whose correction parameters are set to `parameters`.
std::unique_ptr<Model> wrappedModel(int type, std::vector<double> parameters) {
    auto model = Model::createWrapped(type, trackerPinhole());
    // Only the first parameters.size() entries change; an empty list keeps the model's starting
    // corrections.
    for (std::size_t i = 0; i < parameters.size(); ++i) model->parameters()[i] = parameters[i];
    return model;
}

// One table row: a factory for a fresh model, a normalized point and the value project must give
// for it.
struct ProjectionCase {
    const char *name;
    std::unique_ptr<Model> (*make)();
    Eigen::Vector2d normalized;
    Eigen::Vector2d projected;
};

// Pinhole: 500 * 0.1 + 320 = 370 and 400 * -0.2 + 240 = 160; wrapped pinhole: 1.1 * 0.1 + 0.01 =
// 0.12 and 0.9 * -0.2 - 0.02 = -0.2; BAL: 500 * 0.3 * D = 153.28125; wrapped BAL with f 1: 0.3 * D
// = 0.3065625.
const ProjectionCase kProjectionCases[] = {
    {"normalized", [] { return plainModel(0, {}); }, {0.1, -0.2}, {0.1, -0.2}},
    {"wrapped normalized", [] { return wrappedModel(0, {}); }, {0.3, 0.7}, {0.3, 0.7}},
    {"pinhole", [] { return plainModel(1, {500, 400, 320, 240}); }, {0.1, -0.2}, {370, 160}},
    {"wrapped pinhole at identity", [] { return wrappedModel(1, {}); }, {0.1, -0.2}, {0.1, -0.2}},
    {"wrapped pinhole", [] { return wrappedModel(1, {1.1, 0.9, 0.01, -0.02}); }, {0.1, -0.2}, {0.12, -0.2}},
    {"BAL undistorted", [] { return plainModel(2, {2, 0, 0}); }, {0.3, 0.4}, {0.6, 0.8}},
    // r2 = 0.25, D = 1 + 0.1 * 0.25 - 0.05 * 0.0625 = 1.021875
    {"BAL", [] { return plainModel(2, {500, 0.1, -0.05}); }, {0.3, 0.4}, {153.28125, 204.375}},
    {"wrapped BAL at identity", [] { return wrappedModel(2, {}); }, {0.3, 0.4}, {0.3, 0.4}},
    {"wrapped BAL", [] { return wrappedModel(2, {1, 0.1, -0.05}); }, {0.3, 0.4}, {0.3065625, 0.40875}},
};

TEST(SlamCameraModelProjection, ProjectsAndUnprojectsEveryModel) {
    for (const auto &c : kProjectionCases) {
        SCOPED_TRACE(c.name);
        auto model = c.make();
        Eigen::Vector2d out;
        // Null arguments mean the model's own parameters and no Jacobians.
        ASSERT_TRUE(model->project(c.normalized, out, nullptr, nullptr, nullptr));
        EXPECT_NEAR(out.x(), c.projected.x(), 1e-9);
        EXPECT_NEAR(out.y(), c.projected.y(), 1e-9);
        Eigen::Vector2d back;
        ASSERT_TRUE(model->unproject(out.cast<float>(), back));
        // Model points pass through single precision.
        const double tolerance = 1e-6 * std::max(1.0, out.norm());
        EXPECT_NEAR(back.x(), c.normalized.x(), tolerance);
        EXPECT_NEAR(back.y(), c.normalized.y(), tolerance);
    }
}

TEST(SlamCameraModelProjection, TypesParameterCountsAndPixelConversions) {
    struct Expected {
        std::unique_ptr<Model> model;
        int type, count;
        bool wrapped;
    };
    Expected cases[] = {{plainModel(0, {}), 0, 0, false}, {wrappedModel(0, {}), 0, 0, true},
        {plainModel(1, {500, 400, 320, 240}), 1, 4, false}, {wrappedModel(1, {}), 1, 4, true},
        {plainModel(2, {500, 0, 0}), 2, 3, false}, {wrappedModel(2, {}), 2, 3, true}};
    for (auto &c : cases) {
        // type * 2 + wrapped numbers the six cases 0 to 5.
        SCOPED_TRACE(c.type * 2 + c.wrapped);
        EXPECT_EQ(c.model->type(), c.type);
        EXPECT_EQ(c.model->parameterCount(), c.count);
        // parameters() is null exactly for the zero-parameter normalized models.
        EXPECT_EQ(c.model->parameters() == nullptr, c.count == 0);
        if (c.type == 0 && !c.wrapped) continue; // no pixel conversion (fatal, see the death test)
        Eigen::Vector2f modelPoint, pixel;
        ASSERT_TRUE(c.model->pixelToNormalized({360, 160}, modelPoint));
        // Plain models keep pixels; wrapped ones use the tracker camera (f 400, c (320, 240)).
        const Eigen::Vector2f expected = c.wrapped ? Eigen::Vector2f(0.1f, -0.2f) : Eigen::Vector2f(360, 160);
        EXPECT_TRUE(modelPoint.isApprox(expected, 1e-6f)) << modelPoint.transpose();
        ASSERT_TRUE(c.model->normalizedToPixel(modelPoint, pixel));
        EXPECT_TRUE(pixel.isApprox(Eigen::Vector2f(360, 160), 1e-6f)) << pixel.transpose();
    }
}

TEST(SlamCameraModelProjection, UnprojectionFailures) {
    Eigen::Vector2d out;
    // A near-zero fx, a negative fy and a near-zero BAL focal length each make unproject fail.
    EXPECT_FALSE(plainModel(1, {1e-7, 400, 320, 240})->unproject({370, 160}, out));
    EXPECT_FALSE(plainModel(1, {500, -1e-7, 320, 240})->unproject({370, 160}, out));
    EXPECT_FALSE(plainModel(2, {1e-7, 0, 0})->unproject({1, 1}, out));
    // The Newton derivative 1 + 3 k1 r² vanishes at the distorted radius 1.
    EXPECT_FALSE(plainModel(2, {1, -1.0 / 3, 0})->unproject({0.6f, 0.8f}, out));
    // r (1 - r²) never reaches 0.5 for r > 0: no convergence within 20 steps.
    EXPECT_FALSE(plainModel(2, {1, -1, 0})->unproject({0.3f, 0.4f}, out));
    // The origin of a distorted model unprojects to the origin.
    ASSERT_TRUE(plainModel(2, {500, 0.3, 0.1})->unproject({0, 0}, out));
    EXPECT_EQ(out, Eigen::Vector2d::Zero());
    // Strong distortion still converges within 20 steps.
    ASSERT_TRUE(plainModel(2, {1, 0.3, 0.1})->unproject({0.9f, -0.6f}, out));
    Eigen::Vector2d again;
    // Projecting the result again must return the input point within 1e-4.
    plainModel(2, {1, 0.3, 0.1})->project(out, again, nullptr, nullptr, nullptr);
    EXPECT_NEAR(again.x(), 0.9, 1e-4);
    EXPECT_NEAR(again.y(), -0.6, 1e-4);
}

TEST(SlamCameraModelProjection, ProjectPointAndBearing) {
    auto pinhole = plainModel(1, {500, 400, 320, 240});
    Eigen::Vector2f modelPoint;
    // A depth of 0.5e-6 is rejected while 1e-6 is accepted, and negative or NaN depths fail too.
    EXPECT_FALSE(pinhole->projectPoint({0, 0, 0.5e-6}, modelPoint));
    EXPECT_FALSE(pinhole->projectPoint({0.1, 0.1, -1}, modelPoint));
    EXPECT_FALSE(pinhole->projectPoint({0, 0, std::nan("")}, modelPoint));
    EXPECT_TRUE(pinhole->projectPoint({0, 0, 1e-6}, modelPoint));
    // (0.2, -0.4, 2) divides to (0.1, -0.2), which the pinhole maps to (370, 160).
    ASSERT_TRUE(pinhole->projectPoint({0.2, -0.4, 2}, modelPoint));
    EXPECT_TRUE(modelPoint.isApprox(Eigen::Vector2f(370, 160)));

    Eigen::Vector3d bearing;
    // The bearing is the unit vector along the unprojected (0.1, -0.2, 1), facing forward; a zero
    // focal length makes it fail.
    ASSERT_TRUE(pinhole->pixelToBearing({370, 160}, bearing));
    EXPECT_NEAR(bearing.norm(), 1, 1e-12);
    EXPECT_GT(bearing.z(), 0);
    EXPECT_TRUE(bearing.isApprox(Eigen::Vector3d(0.1, -0.2, 1).normalized(), 1e-6));
    EXPECT_FALSE(plainModel(1, {0, 0, 320, 240})->pixelToBearing({370, 160}, bearing));
}

// Central differences of project with respect to the point and to the parameters.
void expectJacobiansMatch(const Model &model, const Eigen::Vector2d &point, std::vector<double> parameters) {
    // Jacobians are written column-major, 2 x 2 for the point and 2 x n for the parameters; with n
    // 0 the override and parameter Jacobian pointers are null.
    const int n = model.parameterCount();
    Eigen::Matrix2d pointJacobian;
    Eigen::Matrix<double, 2, Eigen::Dynamic> parameterJacobian(2, n);
    Eigen::Vector2d out;
    model.project(point, out, n ? parameters.data() : nullptr, pointJacobian.data(), n ? parameterJacobian.data() : nullptr);
    // Each numeric column is the difference of two projections 1e-6 either side, divided by 2e-6.
    const double h = 1e-6;
    const auto projected = [&](const Eigen::Vector2d &p, const std::vector<double> &values) {
        Eigen::Vector2d result;
        model.project(p, result, n ? values.data() : nullptr, nullptr, nullptr);
        return result;
    };
    for (int column = 0; column < 2; ++column) {
        Eigen::Vector2d step = Eigen::Vector2d::Zero();
        step[column] = h;
        const Eigen::Vector2d numeric = (projected(point + step, parameters) - projected(point - step, parameters)) / (2 * h);
        EXPECT_TRUE(pointJacobian.col(column).isApprox(numeric, 1e-6)) << "point column " << column;
    }
    for (int column = 0; column < n; ++column) {
        std::vector<double> plus = parameters, minus = parameters;
        plus[column] += h;
        minus[column] -= h;
        const Eigen::Vector2d numeric = (projected(point, plus) - projected(point, minus)) / (2 * h);
        // Parameter columns use an absolute bound that grows with the numeric derivative and is at
        // least 1e-6.
        EXPECT_LT((parameterJacobian.col(column) - numeric).norm(), 1e-6 * std::max(1.0, numeric.norm()))
            << "parameter column " << column;
    }
}

TEST(SlamCameraModelJacobians, MatchCentralDifferences) {
    const Eigen::Vector2d points[] = {{0.1, -0.2}, {-0.6, 0.45}, {0.9, 0.8}};
    for (const auto &point : points) {
        SCOPED_TRACE(point.transpose());
        expectJacobiansMatch(*plainModel(0, {}), point, {});
        // The parameter arrays differ from the models' own, so the Jacobians must follow the
        // override, not the stored values.
        expectJacobiansMatch(*plainModel(1, {500, 400, 320, 240}), point, {510, 390, 300, 250});
        expectJacobiansMatch(*wrappedModel(1, {}), point, {1.1, 0.9, 0.01, -0.02});
        expectJacobiansMatch(*plainModel(2, {500, 0.1, -0.05}), point, {480, -0.2, 0.07});
        expectJacobiansMatch(*wrappedModel(2, {}), point, {1.05, 0.12, 0.03});
    }
}

TEST(SlamCameraModelJacobians, ParameterOverrideLeavesOwnParameters) {
    auto model = plainModel(1, {500, 400, 320, 240});
    const double other[] = {1, 1, 0, 0};
    Eigen::Vector2d out;
    // Overriding with fx = fy = 1 and a zero centre gives back the normalized point, and the next
    // call without override again uses 500, 400, 320, 240.
    model->project({0.1, -0.2}, out, other, nullptr, nullptr);
    EXPECT_TRUE(out.isApprox(Eigen::Vector2d(0.1, -0.2)));
    model->project({0.1, -0.2}, out, nullptr, nullptr, nullptr);
    EXPECT_TRUE(out.isApprox(Eigen::Vector2d(370, 160)));
    // The normalized model writes the identity as point Jacobian.
    Eigen::Matrix2d jacobian = Eigen::Matrix2d::Constant(7);
    plainModel(0, {})->project({0.4, 0.5}, out, nullptr, jacobian.data(), nullptr);
    EXPECT_EQ(jacobian, Eigen::Matrix2d::Identity());
}

// For pixel models the scale is diag(first parameter, first parameter), even for the pinhole whose
// fy is 400; setting parameters()[0] to 600 afterwards does not change it, while a copy made by
// copyTo reports 600.
TEST(SlamCameraModelPixelScale, FrozenAtFirstCallForPixelModels) {
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        slam::Camera camera;
        camera.model = type == 1 ? plainModel(1, {500, 400, 320, 240}) : plainModel(2, {500, 0.1, 0});
        const Eigen::Vector2f anywhere(12, -7);
        EXPECT_EQ(camera.model->pixelScale(anywhere), Eigen::Matrix2f(Eigen::Vector2f(500, 500).asDiagonal()));
        camera.model->parameters()[0] = 600;
        EXPECT_EQ(camera.model->pixelScale({0, 0}), Eigen::Matrix2f(Eigen::Vector2f(500, 500).asDiagonal()));
        slam::Camera copy;
        camera.copyTo(copy);
        EXPECT_EQ(copy.model->pixelScale({0, 0}), Eigen::Matrix2f(Eigen::Vector2f(600, 600).asDiagonal()));
    }
    // Wrapped models of every type, and the plain normalized model, report the identity whatever
    // their parameters.
    for (int type : {0, 1, 2}) {
        auto model = wrappedModel(type, type == 1 ? std::vector<double>{3, 4, 5, 6} : std::vector<double>{});
        if (type == 2) model->parameters()[0] = 9;
        EXPECT_EQ(model->pixelScale({1, 2}), Eigen::Matrix2f::Identity()) << type;
    }
    EXPECT_EQ(plainModel(0, {})->pixelScale({1, 2}), Eigen::Matrix2f::Identity());
}

// copyTo turns a wrapped pinhole into a plain pinhole holding the corrected parameters, copies id
// and pose, and keeps no tracker camera: use_count stays 2 (the local pointer and the source
// model) and drops to 1 once the source model is reset.
TEST(SlamCameraModelCopy, CopyGivesPlainModelWithSameValues) {
    auto trackerCamera = trackerPinhole();
    slam::Camera source;
    source.id = 1000003;
    source.pose.position = {1, 2, 3};
    source.model = Model::createWrapped(1, trackerCamera);
    EXPECT_EQ(trackerCamera.use_count(), 2);
    const double corrected[] = {1.1, 0.9, 0.01, -0.02};
    std::copy(corrected, corrected + 4, source.model->parameters());

    slam::Camera destination;
    destination.model = plainModel(2, {1, 0, 0});
    source.copyTo(destination);
    EXPECT_EQ(destination.id, 1000003);
    EXPECT_EQ(destination.pose.position, Eigen::Vector3d(1, 2, 3));
    ASSERT_EQ(destination.model->type(), 1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(destination.model->parameters()[i], corrected[i]);
    EXPECT_EQ(trackerCamera.use_count(), 2); // the tracker camera is not carried over
    Eigen::Vector2f pixel;
    ASSERT_TRUE(destination.model->normalizedToPixel({5, 6}, pixel)); // a plain pinhole: a copy
    EXPECT_EQ(pixel, Eigen::Vector2f(5, 6));

    // Wrapped normalized and BAL models keep their type when copied.
    for (int type : {0, 2}) {
        slam::Camera wrapped, plain;
        wrapped.model = Model::createWrapped(type, trackerCamera);
        wrapped.copyTo(plain);
        EXPECT_EQ(plain.model->type(), type);
    }
    source.model.reset();
    EXPECT_EQ(trackerCamera.use_count(), 1);
    source.copyTo(destination); // a camera without a model yet
    EXPECT_EQ(destination.model, nullptr);
}

TEST(SlamCameraModelCopy, WrapUsesTheConfiguredKind) {
    odometry::Parameters parameters;
    // Default parameters give the normalized type 0; slamCameraModel selects the wrapped type.
    EXPECT_EQ(Model::wrap(parameters, trackerPinhole())->type(), 0);
    parameters.slam.slamCameraModel = 2;
    EXPECT_EQ(Model::wrap(parameters, trackerPinhole())->type(), 2);
}

TEST(SlamCameraModelDeathTest, FatalTexts) {
    const double three[] = {1, 2, 3};
    // A parameter count that does not fit the type is fatal, as are unknown types: 3 for create, 5
    // for createWrapped and 3 through wrap.
    EXPECT_DEATH(Model::create(1, three, 3), "Murvex ERROR: x:29");
    EXPECT_DEATH(Model::create(0, three, 1), "Murvex ERROR: x:29");
    EXPECT_DEATH(Model::create(3, three, 3), "Murvex ERROR: not implemented");
    EXPECT_DEATH(Model::createWrapped(5, trackerPinhole()), "Murvex ERROR: not supported");
    odometry::Parameters parameters;
    parameters.slam.slamCameraModel = 3;
    EXPECT_DEATH(Model::wrap(parameters, trackerPinhole()), "Murvex ERROR: not supported");
    auto normalized = plainModel(0, {});
    Eigen::Vector2f out;
    // The normalized model has no pixel conversion, so both directions abort; the type test skips
    // it for this reason.
    EXPECT_DEATH(normalized->normalizedToPixel({0, 0}, out), "Murvex ERROR: not implemented");
    EXPECT_DEATH(normalized->pixelToNormalized({0, 0}, out), "Murvex ERROR: not implemented");
}

} // namespace
