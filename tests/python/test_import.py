import tarnvale


def test_imports():
    assert tarnvale.__name__ == "tarnvale"
