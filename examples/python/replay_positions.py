#!/usr/bin/python3
"""Replays a recording folder and prints the position of every output.

    PYTHONPATH=<folder of the built murvex module> /usr/bin/python3 replay_positions.py RECORDING [KEY=VALUE ...]

KEY=VALUE arguments become engine configuration keys (for example camPoseCount=12). Ctrl-C stops
the replay cleanly.
"""
import sys

import murvex


def parse_configuration(arguments):
    configuration = {}
    for argument in arguments:
        key, separator, value = argument.partition("=")
        if not separator:
            sys.exit(f"expected KEY=VALUE, got {argument!r}")
        configuration[key] = value
    return configuration


def print_position(output):
    p = output.pose.position
    print(f"{output.pose.time:.3f} {output.status.name:<13} {p.x:8.3f} {p.y:8.3f} {p.z:8.3f}", flush=True)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    replay = murvex.Replay(sys.argv[1], configuration=parse_configuration(sys.argv[2:]))
    replay.setPlaybackSpeed(-1.0)  # as fast as the engine goes
    replay.setOutputCallback(print_position)
    try:
        replay.runReplay()
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
    finally:
        replay.close()


if __name__ == "__main__":
    main()
