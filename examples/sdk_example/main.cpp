// Smallest program over the installed SDK: turns a pose into its matrix and back.
#include <cstdio>

#include <murvex/types.hpp>

int main() {
    murvex::Pose pose;
    pose.time = 1.5;
    pose.position = {1.0, 2.0, 3.0};
    pose.orientation = {0.0, 0.0, 0.70710678118654752, 0.70710678118654752};
    const murvex::Pose back = murvex::Pose::fromMatrix(pose.time, pose.asMatrix());
    std::printf("position %.3f %.3f %.3f, orientation %.3f %.3f %.3f %.3f\n", back.position.x, back.position.y,
        back.position.z, back.orientation.x, back.orientation.y, back.orientation.z, back.orientation.w);
    return 0;
}
