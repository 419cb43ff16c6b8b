#!/usr/bin/python3
"""Two clients, each with its own data folder, see each other's messages."""
import tovrin_user as tu


def case_two_clients_see_each_other(run):
    run.start_server()
    ann = run.start_client("ann")
    bob = run.start_client("bob")

    ann.type_text("hi bob, it is ann", into=ann.composer())
    ann.key("Return")
    bob.message_row("ann", "hi bob, it is ann")

    bob.type_text("hi ann", into=bob.composer())
    bob.key("Return")
    ann.message_row("bob", "hi ann")


if __name__ == "__main__":
    raise SystemExit(tu.main())
