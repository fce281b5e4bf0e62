"""Rendered recordings of ../shared/tools/vio-sim for the benchmark scripts beside this file."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VIO_SIM = os.path.join(os.path.dirname(ROOT), 'shared', 'tools', 'vio-sim')


def render_once(folder, trajectory, seed, duration, extra=()):
    """Renders the recording into FOLDER unless a finished one (its sim.json) is there; returns FOLDER."""
    if not os.path.exists(os.path.join(folder, 'sim.json')):
        subprocess.run([sys.executable, os.path.join(VIO_SIM, 'simulate.py'), folder, '--force', '--duration',
                        str(duration), '--trajectory', trajectory, '--seed', str(seed), '--jobs', '2'] + list(extra),
                       check=True, stdout=subprocess.DEVNULL)
    return folder
