"""Main example (grows with the library): build a vocabulary and report it."""
import kestrum

print("kestrum", kestrum.__version__)
