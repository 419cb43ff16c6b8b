#!/usr/bin/python3
"""Signing in through the login screen, and the login kept across a restart."""
import tovrin_user as tu


def case_log_in(run):
    run.start_server()
    ann = run.start_client(name="ann")

    # A wrong password keeps the login screen and says why.
    ann.log_in_attempt("ann", "not-the-password")
    ann.find("label", "Wrong username or password.")
    tu.check(ann.find_all("push button", "Log in"), "the login button went away after a refused login")

    ann.log_in("ann")
    ann.gone("push button", "Log in")

    # The login is kept (in the desktop's keyring): a restart goes straight to the shell.
    ann.stop()
    ann.start()
    ann.wait_signed_in()
    tu.check(not ann.find_all("push button", "Log in"), "the restarted client asked for the login again")


if __name__ == "__main__":
    raise SystemExit(tu.main())
