"""The async iterator of a Window's messages (``async for msg in window``)."""

import asyncio


class Messages:
    """Messages of a window as they arrive, through the running loop's
    ``add_reader``: the loop sleeps until the window's descriptor is
    readable, and no thread waits. Ends when the window is not valid."""

    def __init__(self, window):
        self._window = window

    def __aiter__(self):
        return self

    async def __anext__(self):
        message = self._window.wait(0)
        if message is not None:
            return message
        fd = self._window.fileno()
        if fd < 0:
            raise StopAsyncIteration
        loop = asyncio.get_running_loop()
        ready = asyncio.Event()
        loop.add_reader(fd, ready.set)
        try:
            while True:
                await ready.wait()
                ready.clear()
                # Readable can also mean a message dropped on arrival (from
                # another user): then wait again.
                message = self._window.wait(0)
                if message is not None:
                    return message
        finally:
            loop.remove_reader(fd)
