import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_json_example_generates_json(tmp_path):
    # A tokenizer.json of its own, so the file route runs too.
    vocab = {chr(c): c - 32 for c in range(33, 127)}
    vocab.update({"Ġ": 94, "{\"": 95, "\":": 96, "tr": 97})
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps({"model": {"vocab": vocab},
                                "added_tokens": [{"id": 98, "content": "</s>"}]}))
    for extra in ([], [str(path)]):
        for seed in ("1", "2", "3"):
            out = subprocess.run(
                [sys.executable, "json_generate.py", "--seed", seed, *extra],
                cwd=os.path.join(ROOT, "examples"), capture_output=True, text=True,
                env=dict(os.environ), check=True).stdout
            lines = out.splitlines()
            assert lines[1].startswith("generated (")
            json.loads("\n".join(lines[2:-2]))
            assert lines[-2].startswith("compile time") and lines[-1].startswith("median mask time")
