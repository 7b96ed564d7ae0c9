"""A TCP relay that holds every byte for a fixed time in each direction, as a long link would.

    delay_relay.py LISTEN_HOST:PORT TARGET_HOST:PORT DELAY_MS

Prints "relaying on HOST:PORT" once it listens (port 0 picks a free one). Order is kept; each
chunk leaves DELAY_MS after it arrived, so the delay does not grow with the traffic.
"""
import asyncio
import sys
import time


async def pump(reader, writer, delay):
    queue = asyncio.Queue()

    async def send():
        while True:
            due, chunk = await queue.get()
            if chunk is None:
                break
            await asyncio.sleep(max(0.0, due - time.monotonic()))
            writer.write(chunk)
            await writer.drain()
        writer.close()

    sender = asyncio.create_task(send())
    try:
        while chunk := await reader.read(1 << 16):
            queue.put_nowait((time.monotonic() + delay, chunk))
    except (ConnectionError, OSError):
        pass
    queue.put_nowait((0.0, None))
    try:
        await sender
    except (ConnectionError, OSError):
        pass


async def main(listen, target, delay):
    target_host, target_port = target.rsplit(":", 1)

    async def relay(reader, writer):
        try:
            upstream_reader, upstream_writer = await asyncio.open_connection(target_host,
                                                                             int(target_port))
        except OSError:
            writer.close()
            return
        await asyncio.gather(pump(reader, upstream_writer, delay),
                             pump(upstream_reader, writer, delay))

    host, port = listen.rsplit(":", 1)
    server = await asyncio.start_server(relay, host, int(port))
    bound = server.sockets[0].getsockname()
    print(f"relaying on {bound[0]}:{bound[1]}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2], float(sys.argv[3]) / 1000.0))
