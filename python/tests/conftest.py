import os

# No test reaches a real frame: the driver is opened when the library loads.
os.environ["VEXA_DRIVER"] = "/nonexistent/modmng"

pytest_plugins = ["vexa6.pytest_plugin"]
