import kestrum


def test_package_reexports_extension():
    assert kestrum.__version__ == kestrum._kestrum.__version__
    assert isinstance(kestrum.__all__, list)
