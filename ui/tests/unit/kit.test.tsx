import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { Button } from "@/components/ui/button";
import { Card } from "@/components/ui/card";
import { Progress } from "@/components/ui/progress";
import { Sheet, SheetContent, SheetTitle } from "@/components/ui/sheet";

describe("UI kit", () => {
  it("lets a caller's height replace the button size's", () => {
    render(
      <Button size="sm" className="h-8">
        Klein
      </Button>,
    );
    const button = screen.getByRole("button", { name: "Klein" });
    expect(button).toHaveClass("h-8", "px-3", "bg-primary");
    expect(button).not.toHaveClass("h-9");
  });

  it("renders the child in the button's place with asChild", () => {
    render(
      <Button asChild variant="link">
        <a href="#x">Link</a>
      </Button>,
    );
    expect(screen.getByRole("link", { name: "Link" })).toHaveClass("text-primary", "underline-offset-4");
  });

  it("draws a ghost card without border, shadow or background", () => {
    render(<Card variant="ghost">Inhalt</Card>);
    const card = screen.getByText("Inhalt");
    expect(card).toHaveClass("border-none", "shadow-none", "bg-transparent");
    expect(card).not.toHaveClass("border", "shadow-sm", "bg-card");
  });

  it.each([
    [undefined, "translateX(-100%)", null, "indeterminate"],
    [0, "translateX(-100%)", "0", "loading"],
    [100, "translateX(-0%)", "100", "complete"],
    [37.5, "translateX(-62.5%)", "37.5", "loading"],
  ])("fills the progress track for %s and announces it", (value, transform, valueNow, state) => {
    const { container } = render(<Progress value={value} />);
    expect((container.firstElementChild?.firstElementChild as HTMLElement).style.transform).toBe(transform);
    const bar = screen.getByRole("progressbar");
    expect(bar.getAttribute("aria-valuenow")).toBe(valueNow);
    expect(bar).toHaveAttribute("data-state", state);
  });

  it("slides a sheet in from the right unless told otherwise", () => {
    render(
      <Sheet open>
        <SheetContent aria-describedby={undefined}>
          <SheetTitle>Titel</SheetTitle>
        </SheetContent>
      </Sheet>,
    );
    const panel = screen.getByRole("dialog");
    expect(panel).toHaveClass("right-0", "border-l", "sm:max-w-sm");
    expect(screen.getByText("Close")).toHaveClass("sr-only");
  });
});
