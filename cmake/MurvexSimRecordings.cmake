# Short synthetic recordings with ground truth, rendered once per build tree by the simulator in
# ../shared/tools/vio-sim. Each sets MURVEX_SIM_<NAME>_DIR and a target murvex_sim_<name> that
# tests and benchmarks depend on.
set(MURVEX_SIMULATOR "${PROJECT_SOURCE_DIR}/../shared/tools/vio-sim/simulate.py")

function(murvex_add_sim_recording name)
  string(TOUPPER "${name}" upper)
  set(dir "${PROJECT_BINARY_DIR}/sim/${name}")
  add_custom_command(
    OUTPUT "${dir}/data.jsonl"
    COMMAND "${MURVEX_CODEGEN_PYTHON}" "${MURVEX_SIMULATOR}" "${dir}" --force ${ARGN}
    COMMENT "Rendering the synthetic recording ${name}"
    VERBATIM)
  add_custom_target(murvex_sim_${name} DEPENDS "${dir}/data.jsonl")
  set(MURVEX_SIM_${upper}_DIR "${dir}" PARENT_SCOPE)
endfunction()

# Noise-free IMU stream (tiny mono images: only the IMU and ground truth are read).
murvex_add_sim_recording(handheld_imu
  --duration 10 --trajectory handheld --seed 3 --still 0.5 --no-imu-noise --mono --width 32 --height 20
  --fps 1 --supersample 1 --boxes 0 --pillars 0 --jobs 1)
# Short rendered stereo recording, pinhole without distortion.
murvex_add_sim_recording(stereo_short
  --duration 1.5 --trajectory handheld --seed 5 --still 0 --camera-model pinhole --no-distortion
  --supersample 1 --jobs 2)
# Short stereo recording with lossless videos in place of PNG folders.
murvex_add_sim_recording(stereo_video
  --duration 1 --trajectory handheld --seed 7 --still 0 --width 160 --height 100 --supersample 1
  --boxes 2 --pillars 1 --video --jobs 2)
# Ten seconds of rendered stereo, hand-held, for the end-to-end odometry run.
murvex_add_sim_recording(stereo_handheld_10s
  --duration 10 --trajectory handheld --seed 1 --jobs 2)
# Three seconds of rendered stereo with a 2000 Hz IMU, thinned to the OAK device's rates by the
# device plug-in's session test.
murvex_add_sim_recording(device_stereo
  --duration 3 --trajectory handheld --seed 11 --still 0 --camera-model pinhole --no-distortion
  --supersample 1 --imu-rate 2000 --jobs 2)
