#!/usr/bin/python3
"""Failures a user must hear of: settings that cannot be saved, and a program whose module cannot load."""
import os
import shutil

import tovrin_user as tu


def case_unwritable_settings_are_told(run):
    run.start_server()
    ann = run.start_client("ann")
    ann.composer()
    # The settings file is written through a temporary file beside it: a folder in its place makes every save fail.
    os.mkdir(os.path.join(ann.data, "settings.json.tmp"))
    ann.key("ctrl+equal")  # a larger scale, which the program saves
    ann.find(None, "Your settings could not be saved. They will be lost when Tovrin closes.")
    tu.check(ann.alive, "the program ended after a failed save")


def case_a_module_that_cannot_load_ends_the_start_with_a_line(run):
    # An install folder of its own: the real host, and a file in the module's place that is no library.
    install = os.path.join(run.out, "install")
    os.makedirs(os.path.join(install, "data"))
    for name in os.listdir(tu.bin_dir()):
        source = os.path.join(tu.bin_dir(), name)
        if os.path.isfile(source) and (name == "tovrin" or name.endswith(".so")):
            shutil.copy2(source, os.path.join(install, name))
    with open(os.path.join(install, "data", "libapp.so"), "w", encoding="utf-8") as f:
        f.write("not a library\n")

    client = run.start_client(name="broken", program=os.path.join(install, "tovrin"))
    code = client.wait_exit(tu.START_LIMIT)
    tu.check(code != 0, f"the host ended with {code} although its module could not load")
    out = client.output()
    tu.check("the application module" in out and "could not be started" in out,
             f"no line says the module could not be started:\n{out[-2000:]}")


if __name__ == "__main__":
    raise SystemExit(tu.main())
