"""Frame-queue synchroniser: grouping device messages by sequence number or device time."""
import re

import depthai as dai
import pytest

import murvex  # noqa: F401 (loads the shared types first)
import _murvex_oak_testing as oak


def frame(seq, time=None):
    return dai.ImgFrame(None, 0, 0, seq / 20 if time is None else time, seq)


def make_sync(streams, tolerance=-1.0, optional=(), features=()):
    """streams: stream name -> messages; registers each as a frame, optional frame or feature queue."""
    device = dai.Device(outputs={"murvex_" + name: messages for name, messages in streams.items()})
    sync = oak.QueueSync(device, tolerance)
    for name in streams:
        if name in features:
            sync.addFeatureQueue(name, 20)
        else:
            sync.addFrameQueue(name, 8, name in optional)
    return sync, device


def held(sync):
    """The current group, taken: (sequence number, time or None, stream names)."""
    group = sync.takeGroup()
    time = group["time"] if group["timeSet"] else None
    return group["sequenceNumber"], time, sorted(group["frames"]) + sorted(group["features"])


def test_queues_are_opened_non_blocking_with_their_sizes():
    _, device = make_sync({"primary": [], "primaryScript": [], "trackedFeatures": []},
                          optional=("primaryScript",), features=("trackedFeatures",))
    assert device.openedOutputs == [("murvex_primary", 8, False), ("murvex_primaryScript", 8, False),
                                    ("murvex_trackedFeatures", 20, False)]


# Each case: messages per stream, polls made, then (poll results, isReady, the group taken).
SEQUENCE_CASES = {
    # depth 5 and primary 5 are filed, then secondary 6 restarts the group: instant 5 is lost.
    "later instant restarts the group": (
        {"depth": [frame(5)], "primary": [frame(5)], "secondary": [frame(6)]}, 1,
        [True], False, (6, 6 / 20, ["secondary"])),
    # The first message of instant 0 joins the initial group, which has no time.
    "sequence 0 joins the initial group": (
        {"primary": [frame(0)], "secondary": [frame(0)]}, 1, [True], True, (0, None, ["primary", "secondary"])),
    # An older message is dropped and the poll reports nothing for it.
    "older message dropped": (
        {"depth": [frame(4)], "primary": [frame(2)]}, 2, [True, False], False, (4, 4 / 20, ["depth"])),
    # Only optional queues delivered: filed, but the poll reports nothing.
    "optional only": (
        {"primary": [], "primaryScript": [frame(0)]}, 1, [False], False, (0, None, ["primaryScript"])),
    # A group without its optional message is ready.
    "optional never waited for": (
        {"primary": [frame(7)], "primaryScript": []}, 1, [True], True, (7, 7 / 20, ["primary"])),
    # Feature messages count like required frames and keep their feature list.
    "feature entry": (
        {"primary": [frame(2)], "trackedFeatures": [dai.TrackedFeatures([], 0.1, 2)]}, 1, [True], True,
        (2, 2 / 20, ["primary", "trackedFeatures"])),
    # No queue at all: nothing to poll, always ready.
    "no queues": ({}, 2, [False, False], True, (0, None, [])),
}


@pytest.mark.parametrize("case", SEQUENCE_CASES.values(), ids=SEQUENCE_CASES.keys())
def test_sequence_mode(case):
    streams, polls, results, ready, group = case
    sync, _ = make_sync(streams, optional=("primaryScript",), features=("trackedFeatures",))
    assert [sync.poll() for _ in range(polls)] == results
    assert sync.isReady() == ready
    assert held(sync) == group


def test_time_stamps_of_a_sequence_group_are_those_of_its_first_message():
    sync, _ = make_sync({"primary": [frame(1, time=2.0)], "secondary": [frame(1, time=2.5)]})
    sync.poll()
    assert held(sync) == (1, 2.0, ["primary", "secondary"])


def test_after_take_the_next_sequence_is_expected_and_late_messages_of_the_taken_instant_are_dropped():
    sync, _ = make_sync({"primary": [frame(3), frame(4)], "primaryScript": [frame(3), frame(3)]},
                        optional=("primaryScript",))
    # Poll 1 takes primary 3 and primaryScript 3; both are taken with the group.
    assert sync.poll() and sync.isReady()
    assert held(sync)[0] == 3
    # The next group expects instant 4: the primaryScript message of instant 3 arriving late is dropped.
    assert sync.poll()
    assert held(sync) == (4, None, ["primary"])


def test_the_group_after_the_largest_sequence_number_keeps_that_number():
    top = 2**63 - 1
    sync, _ = make_sync({"primary": [frame(top, 1.0)]})
    assert sync.poll()
    assert held(sync)[0] == top
    assert held(sync)[0] == top


# Time mode with tolerance 0.01 s: (time of primary, time of secondary) -> group after one poll.
TIME_CASES = {
    "0.005 s apart: one group": ((1.0, 1.005), [True], True, (1.0, ["primary", "secondary"])),
    "0.011 s later: a new group": ((1.0, 1.011), [True], False, (1.011, ["secondary"])),
    "0.011 s earlier: dropped": ((1.011, 1.0), [True], False, (1.011, ["primary"])),
}


@pytest.mark.parametrize("case", TIME_CASES.values(), ids=TIME_CASES.keys())
def test_time_mode(case):
    (primary, secondary), results, ready, (time, names) = case
    # Sequence numbers that disagree: time mode does not look at them.
    sync, _ = make_sync({"primary": [frame(0, primary)], "secondary": [frame(9, secondary)]}, tolerance=0.01)
    assert [sync.poll() for _ in results] == results
    assert sync.isReady() == ready
    assert held(sync)[1:] == (time, names)


def test_time_mode_after_take_the_first_message_sets_the_time_even_if_it_belongs_to_the_taken_instant():
    sync, _ = make_sync({"depth": [frame(0, 1.0), frame(0, 1.0)], "primary": [frame(0, 1.0), frame(1, 1.05)]},
                        tolerance=0.01)
    sync.poll()
    held(sync)
    # The second depth message of t = 1.0 starts the new group; primary of 1.05 restarts it.
    assert sync.poll()
    assert held(sync)[1:] == (1.05, ["primary"])


def test_frames_of_another_sequence_in_a_group_are_reported(capfd):
    late = frame(4)
    sync, _ = make_sync({"primary": [frame(4)], "secondary": [late]})
    sync.poll()
    late.sequenceNum = 5  # changed after filing: the group no longer agrees
    held(sync)
    assert "Murvex WARN: Frames are not synchronized!\n" in capfd.readouterr().err
    # Time mode never checks.
    sync, _ = make_sync({"primary": [frame(4)], "secondary": [frame(5, 0.2)]}, tolerance=0.01)
    sync.poll()
    held(sync)
    assert "not synchronized" not in capfd.readouterr().err


class ScriptedQueue:
    def __init__(self, has=True, message=None, error=None):
        self._has, self._message, self._error = has, message, error

    def has(self):
        if self._error:
            raise self._error
        return self._has

    def get(self):
        return self._message


class QueueDevice:
    def __init__(self, queues):
        self.queues = queues

    def getOutputQueue(self, name, maxSize, blocking):
        return self.queues[name]


@pytest.mark.parametrize("feature", [False, True])
def test_a_queue_that_has_a_message_but_gives_none_raises_an_assertion_error(feature, capfd):
    sync = oak.QueueSync(QueueDevice({"murvex_x": ScriptedQueue(has=True, message=None)}), -1.0)
    (sync.addFeatureQueue("x", 1) if feature else sync.addFrameQueue("x", 1, False))
    with pytest.raises(RuntimeError, match=r"^Murvex assert failed: .*wrappers/oak/src/queue_sync\.cpp:\d+$"):
        sync.poll()
    assert re.search(r"Murvex ERROR: assert failed: .*queue_sync\.cpp:\d+\n", capfd.readouterr().err)


def test_python_errors_of_the_device_propagate_and_the_group_keeps_what_it_had():
    queues = {"murvex_primary": ScriptedQueue(message=frame(2)), "murvex_secondary": ScriptedQueue()}
    sync = oak.QueueSync(QueueDevice(queues), -1.0)
    sync.addFrameQueue("primary", 1, False)
    sync.addFrameQueue("secondary", 1, False)
    queues["murvex_secondary"]._error = ValueError("device gone")
    with pytest.raises(ValueError, match="device gone"):
        sync.poll()
    assert held(sync) == (2, 2 / 20, ["primary"])
