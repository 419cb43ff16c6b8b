#!/usr/bin/python3
"""Sending, editing and reacting to a message, read back from the chat list as a screen reader reads it."""
import re

import tovrin_user as tu


def case_send_edit_react(run):
    run.start_server()
    ann = run.start_client("ann")

    ann.type_text("hello from ann", into=ann.composer())
    ann.key("Return")
    row = ann.message_row("ann", "hello from ann")
    tu.check(ann.value(ann.composer()) == "", "the composer kept the sent text")

    # Edit: the row's Edit button puts the text in the composer; Enter saves the new text.
    ann.press("push button", "Edit", within=row)
    composer = ann.composer()
    tu.wait_for("the text to edit in the composer", lambda: ann.value(composer) == "hello from ann")
    ann.key("ctrl+a")
    ann.type_text("hello again")
    ann.key("Return")
    row = ann.message_row("ann", re.compile(r"hello again \(edited\)"))
    tu.check(not ann.find_all("list item", re.compile(r"hello from ann")), "the old text is still shown")

    # React: the React button opens the picker; the emoji picked shows on the row with a count of 1.
    ann.press("push button", "React", within=row)
    cell = ann.find("push button", re.compile(r"^\S+$"), within=ann.find("list", "Emoji"))
    emoji = tu.name_of(cell)
    ann.click(cell)
    ann.find("push button", f"{emoji} 1", within=ann.message_row("ann", "hello again"))

    # Pressing the reaction again takes it back.
    ann.press("push button", f"{emoji} 1", within=ann.message_row("ann", "hello again"))
    row = ann.message_row("ann", "hello again")
    ann.gone("push button", f"{emoji} 1", within=row)


if __name__ == "__main__":
    raise SystemExit(tu.main())
