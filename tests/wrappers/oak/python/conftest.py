import os
import sys

# Tests of the device plug-in import the stand-in device package from here.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_depthai"))
