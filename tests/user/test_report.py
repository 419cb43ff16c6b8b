#!/usr/bin/python3
"""A problem report from the settings page: sent, it says so."""
import tovrin_user as tu


def case_a_sent_report_says_so(run):
    run.start_server()
    ann = run.start_client("ann")
    ann.composer()
    ann.press("push button", "Settings")
    ann.press("push button", "App")
    ann.press("push button", "Report a problem")
    dialog = ann.find("dialog", "Report a problem")
    ann.type_text("the call went quiet", into=ann.find("text", None, within=dialog))
    # The notice shows for 4 s only, less than a loaded machine's walk of the tree can take.
    ann.shown_after(lambda: ann.press("push button", "Send", within=dialog), "Sent. Thank you!")
    ann.gone("dialog", "Report a problem")


if __name__ == "__main__":
    raise SystemExit(tu.main())
