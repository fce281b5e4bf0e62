#ifndef MURVEX_TESTS_SUPPORT_FAKE_ENGINE_HPP
#define MURVEX_TESTS_SUPPORT_FAKE_ENGINE_HPP

// An engine built from a builder with a FakeControl in place of the odometry, collecting the
// outputs it delivers.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/builder_data.hpp"
#include "api/engine.hpp"
#include "api/output.hpp"
#include "odometry/output.hpp"
#include "support/fake_control.hpp"
#include "support/hang_guard.hpp"

namespace test_support {

// calibration.json of two parallel pinhole cameras, the second `baseline` metres along x, with
// the principal point in the middle; the image width given unless `withoutImageWidth`.
inline std::string stereoPinholeCalibration(
    int width, int height, double focalLength, double baseline, bool withoutImageWidth = false) {
    const std::string imageWidth = withoutImageWidth ? "" : R"(,"imageWidth":)" + std::to_string(width);
    const std::string camera = R"({"model":"pinhole","focalLengthX":)" + std::to_string(focalLength) +
                               R"(,"focalLengthY":)" + std::to_string(focalLength) + R"(,"principalPointX":)" +
                               std::to_string(width / 2.0) + R"(,"principalPointY":)" + std::to_string(height / 2.0) +
                               imageWidth + R"(,"imuToCamera":)";
    return R"({"cameras":[)" + camera + R"([[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]},)" + camera + "[[1,0,0," +
           std::to_string(-baseline) + R"(],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}]})";
}

struct FakeEngine {
    FakeControl *control = nullptr;
    bool controlBuilt = false;
    std::unique_ptr<api::InternalAPI> engine;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::shared_ptr<const murvex::VioOutput>> outputs;

    explicit FakeEngine(murvex::Vio::Builder builder) {
        auto &data = dynamic_cast<api::BuilderData &>(*builder.getData());
        engine = api::createEngine(api::prepareEngine(data),
            [this](const odometry::Parameters &, const odometry::Control::OutputCallback &publish,
                api::OutputProcessor *) {
                auto fake = std::make_unique<FakeControl>();
                fake->publish = publish;
                control = fake.get();
                controlBuilt = true;
                return fake;
            });
        engine->setOutputCallback([this](std::shared_ptr<const murvex::VioOutput> output) {
            std::lock_guard<std::mutex> lock(mutex);
            outputs.push_back(std::move(output));
            arrived.notify_all();
        });
    }

    // Publishes a core output as the odometry would and waits until it was delivered.
    const api::InternalAPI::Output &publish(const odometry::Output &core) {
        size_t before;
        {
            std::lock_guard<std::mutex> lock(mutex);
            before = outputs.size();
        }
        control->publish(core);
        std::unique_lock<std::mutex> lock(mutex);
        arrived.wait_for(lock, kHangGuard, [&] { return outputs.size() > before; });
        return dynamic_cast<const api::InternalAPI::Output &>(*outputs.back());
    }
};

} // namespace test_support

#endif
