"""The Wine harness: the program run under Wine on a display of its own and
answered from outside, one module a job (wine_session.py ties them together)."""
