"""How long a test waits for what normally takes a moment before it calls it a hang."""

# Far above the normal time on a heavily loaded machine and in the sanitizer build, so that no
# verdict depends on the machine's speed; waits end as soon as what they wait for has happened.
HANG_GUARD_S = 300
