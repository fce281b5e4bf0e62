/*
 * Pairs gyroscope (leader) and accelerometer (follower) samples using one time heap per stream,
 * both under a single mutex. Each leader sample is paired, earliest first, with the nearest
 * follower once enough leaders are queued and a follower at or after its time has been seen.
 * Followers older than the leader are discarded except the latest, which is kept for the next
 * leader.
 */
#include "odometry/imu_sample_sync.hpp"

#include <cmath>
#include <mutex>
#include <optional>

#include "odometry/sample_queues.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"
#include "util/rate_limit.hpp"

namespace odometry {
namespace {

using StreamQueue = TimeHeap<TimedVector, TimeOfSample>;

class ImuSampleSyncImplementation : public ImuSampleSync {
public:
    explicit ImuSampleSyncImplementation(const Parameters &parameters)
        : pairingDelay(parameters.odometry.imuPairingDelay),
          queueLimit(2 * static_cast<std::size_t>(std::max(pairingDelay, 0)) + 500) {
        // One slot beyond the limit because add pushes before it pops the overflow.
        leaderQueue.reserve(queueLimit + 1);
        followerQueue.reserve(queueLimit + 1);
    }

    void addFollowerSample(double time, const Eigen::Vector3d &accelerometer) override {
        std::lock_guard<std::mutex> lock(mutex);
        add(followerQueue, latestFollowerTime, followerOverflow, "follower", time, accelerometer);
    }

    void addLeaderSample(double time, const Eigen::Vector3d &gyroscope) override {
        std::lock_guard<std::mutex> lock(mutex);
        add(leaderQueue, latestLeaderTime, leaderOverflow, "leader", time, gyroscope);
    }

    bool nextPair(ImuSample &out) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Leaders wait until pairingDelay of them are queued, so earlier ones arriving late are
        // still paired in time order.
        if (leaderQueue.empty() || static_cast<int>(leaderQueue.size()) < pairingDelay) return false;
        // Two followers are needed so one remains after the earliest is popped; the leader must
        // not be newer than the newest follower seen, or a nearer follower could still come.
        if (followerQueue.size() < 2 || leaderQueue.topTime() > *latestFollowerTime) return false;

        const TimedVector gyroscope = leaderQueue.pop();
        const double t = gyroscope.time;
        out.time = t;
        out.gyroscope = gyroscope.value;

        // If even the earliest follower is at or after t it is taken as is and stays queued for
        // later leaders.
        TimedVector chosen = followerQueue.top();
        if (chosen.time < t) {
            TimedVector c = followerQueue.pop();
            for (;;) {
                const TimedVector &d = followerQueue.top();
                if (d.time >= t) {
                    // The nearer of the two neighbours of t; a tie takes the earlier one.
                    chosen = (d.time - t < t - c.time) ? d : c;
                    // c is pushed back since it may also be nearest to the next leader. Example:
                    // leader 1.000 with followers 0.996 and 1.002 takes 1.002 (0.002 < 0.004);
                    // 0.998 and 1.002 tie and take 0.998.
                    followerQueue.push(c);
                    break;
                }
                if (followerQueue.size() > 1) {
                    c = followerQueue.pop();
                    continue;
                }
                // d is older than t too and the last one left: c is used and stays removed.
                chosen = c;
                break;
            }
        }
        out.accelerometerTime = chosen.time;
        out.accelerometer = chosen.value;
        return true;
    }

private:
    void add(StreamQueue &queue, std::optional<double> &latestTime, util::RateLimit &overflow,
        const char *role, double time, const Eigen::Vector3d &value) {
        if (!isFiniteSample(time, value)) {
            badSamples.drop("an IMU sample");
            return;
        }
        // The newest time seen since the queue was last empty: an empty queue restarts it from
        // this sample.
        latestTime = queue.empty() || !latestTime ? time : std::max(*latestTime, time);
        queue.push({time, value});
        if (queue.size() > queueLimit) {
            // The other stream has stopped: keep the newest samples rather than grow for ever.
            if (overflow.next()) {
                util::warn("Long sample sync %s queue %zu", role, queue.size());
            }
            queue.pop();
        }
    }

    const int pairingDelay;
    const std::size_t queueLimit;
    std::optional<double> latestLeaderTime;
    std::optional<double> latestFollowerTime;
    StreamQueue leaderQueue;
    StreamQueue followerQueue;
    util::RateLimit leaderOverflow;
    util::RateLimit followerOverflow;
    util::NonFiniteInputLog badSamples;
    std::mutex mutex;
};

} // namespace

std::unique_ptr<ImuSampleSync> ImuSampleSync::build(const Parameters &parameters) {
    return std::make_unique<ImuSampleSyncImplementation>(parameters);
}

} // namespace odometry
