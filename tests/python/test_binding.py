"""Class bindings as the data and device classes use them: constructor, methods, static methods,
computed properties, slots, borrowing, instance checks and faults."""

import pytest


def test_class_metadata(testing):
    Probe = testing.Probe
    assert Probe.__module__ == "orvia_sdk._orvia_sdk" and Probe.__qualname__ == "Probe"
    assert Probe.__text_signature__ == "(values)" and Probe.__doc__ == "A probe."
    assert Probe.sum.__text_signature__ == "($self)" and Probe.sum.__doc__ is None
    assert Probe.push.__text_signature__ == "($self, value)"
    assert Probe.push.__doc__ == "Appends a value."
    assert Probe.of_size.__text_signature__ == "(size)"
    assert Probe.size.__doc__ == "Number of values."


def test_constructor_methods_and_properties(testing):
    p = testing.Probe([1, 2.5])
    assert p.sum() == 3.5 and p.size == 2 and repr(p) == "Probe(2)"
    p.push(value=4)
    assert p.sum() == 7.5
    assert p.itself() is p
    q = testing.Probe.of_size(3)
    assert type(q) is testing.Probe and q.size == 3
    with pytest.raises(RuntimeError, match="^Too many values: 1001$"):
        testing.Probe([0.0] * 1001)
    with pytest.raises(TypeError, match=r"^Probe\.__new__\(\) missing 1 required"):
        testing.Probe()
    with pytest.raises(TypeError, match=r"^Probe\.push\(\) missing 1 required positional "
                                        r"argument: 'value'$"):
        p.push()
    with pytest.raises(TypeError, match="^argument 'value': "):
        p.push("x")
    with pytest.raises(AttributeError):
        p.size = 3


def test_subclass_instances_pass_the_instance_check(testing):
    class Sub(testing.Probe):
        pass
    s = Sub([1.0])
    assert isinstance(s, testing.Probe) and s.sum() == 1.0 and repr(s) == "Probe(1)"
    assert testing.Probe.sum(s) == 1.0
    with pytest.raises(TypeError):
        testing.Probe.sum(5)


def test_exclusive_borrow_refuses_reentrant_access(testing):
    p = testing.Probe([1.0])
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        p.mutate_with(lambda: p.sum())
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        p.mutate_with(lambda: p.push(1.0))
    assert p.mutate_with(lambda: 5) == 5
    p.push(2.0)  # the borrow was released after the failed calls
    assert p.sum() == 3.0


def test_fault_inside_a_method_raises_the_panic_exception(testing):
    p = testing.Probe([])
    with pytest.raises(testing.PanicException, match="^fault inside a method$"):
        p.fault()
    assert p.size == 0
