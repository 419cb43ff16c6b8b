#!/usr/bin/python3
"""What a screen reader meets: every control on the signed-in shell is named in the current language."""
import tovrin_user as tu

# Roles a person acts on; each needs a name a screen reader can say.
INTERACTIVE = frozenset({"push button", "toggle button", "check box", "radio button", "combo box", "text", "entry",
                         "password text", "slider", "spin button", "menu item", "page tab"})


def glyphs_only(text):
    """No letter or digit: empty, or icon-font glyphs (private use code points) and marks."""
    return not any(ch.isalnum() for ch in text if not 0xE000 <= ord(ch) <= 0xF8FF)


def unnamed(client):
    """The interactive controls without a name, read in one pass over a tree that held still (a pass
    that met an object rebuilt under it is read again)."""
    def one_pass():
        found = []
        for acc in tu.walk(client.app()):
            try:
                role = tu.role_of(acc)
                name = tu.name_of(acc)
                description = acc.description
            except Exception:
                return None
            if role in INTERACTIVE and glyphs_only(name):
                found.append(f"[{role}] {name!r} ({description})")
        return (found,)

    return tu.wait_for("one whole read of the accessibility tree", one_pass)[0]


def case_every_control_is_named(run):
    run.start_server()
    ann = run.start_client("ann")
    bad = unnamed(ann)
    tu.check(not bad, "controls without a name a screen reader can say:\n  " + "\n  ".join(bad))


if __name__ == "__main__":
    raise SystemExit(tu.main())
